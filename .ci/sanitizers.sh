#!/usr/bin/env bash
# CI: the suite under AddressSanitizer and UBSan (preset asan), without the programs labelled
# "long" (the generator's statistics and whole fpctl sessions on simulated sensors) and without
# the extraction golden guard on generated prints: minutes under the sanitizers, while the code
# they reach is run there by the other tests (the golden guard's digests are checked on the
# release and the portable build, and the extraction runs under the sanitizers in the engine,
# service and fuzz runs).
#
#   .ci/sanitizers.sh          the CI run
#   ./run test asan            everything under the sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
./run build asan
ctest --preset asan -j "$(nproc 2>/dev/null || echo 2)" --timeout 600 -LE long -E '^GoldenOutput\.GeneratedPrints'
