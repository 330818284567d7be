#!/usr/bin/env bash
# CI: the suite under AddressSanitizer and UBSan (preset asan), without the programs labelled
# "long" (the generator's statistics and whole fpctl sessions on simulated sensors: minutes
# under the sanitizers, while the code they reach is run there by the other programs).
#
#   .ci/sanitizers.sh          the CI run
#   ./run test asan            everything under the sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
./run build asan
ctest --preset asan -j "$(nproc 2>/dev/null || echo 2)" --timeout 600 -LE long
