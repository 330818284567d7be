#!/usr/bin/env bash
# CI: the debug preset (warnings are errors) builds the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc 2>/dev/null || echo 2)"
