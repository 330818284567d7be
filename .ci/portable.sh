#!/usr/bin/env bash
# CI: the golden guards (recorded digests of the extraction stages and the
# matcher's outcomes) on a build with the portable row loops only, so the
# processor-specific clones and the portable loops are proven to give the same
# bytes on every run. Builds only the two programs that hold the guards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$(nproc 2>/dev/null || echo 2)" --target test_extract test_engine_match
build-portable/tests/test_extract --gtest_filter='GoldenOutput.*'
build-portable/tests/test_engine_match --gtest_filter='GoldenScores.*:PreparedSide.*'
