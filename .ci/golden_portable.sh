#!/bin/sh
# The golden guards of extraction and matching on a build with only the portable row loops
# (FP_EXTRACT_BASELINE_ONLY): proves the vector loops and the portable ones give the same
# digests. Builds two test programs into build-portable/ (a few minutes with a cold cache).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DFP_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-DFP_EXTRACT_BASELINE_ONLY >/dev/null
cmake --build build-portable --target test_extract test_engine_match -j"$(nproc)"
build-portable/tests/test_extract --gtest_filter='GoldenOutput.*'
build-portable/tests/test_engine_match --gtest_filter='GoldenScores.*:PreparedSide.*'
