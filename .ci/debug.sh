#!/usr/bin/env bash
# CI: the debug preset (warnings are errors) builds the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."
# The shipped code: libraries, plug-ins and tools (the tests build in the other presets).
cmake --preset debug -DFP_BUILD_TESTS=OFF -DFP_BUILD_BENCH=OFF >/dev/null
cmake --build --preset debug -j "$(nproc 2>/dev/null || echo 2)"
