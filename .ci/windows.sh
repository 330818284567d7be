#!/usr/bin/env bash
# CI step: the Windows x64 modules. Installs mingw-w64 and Wine when missing, builds the
# windows preset (SensorDriver.dll, MatchEngine.dll and their test programs), writes the
# Linux build's engine outcomes for the same generated samples, and runs the Windows tests
# under Wine in a throw-away Wine prefix. Expects the Linux release build of ./run test in
# build/ (builds the two targets it needs there itself when they are missing).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
WINE=/usr/lib/wine/wine64
step() { printf '== %s (%ss since start)\n' "$1" "$SECONDS"; }

step "packages"
missing=()
for p in g++-mingw-w64-x86-64-posix wine64; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "Linux engine outcomes"
[ -f build/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build build --target engine_outcomes MatchEngine -j "$(nproc)" >/dev/null
mkdir -p build/tests/windows
build/tests/engine_outcomes write build/lib/libMatchEngine.so build/tests/windows/engine_samples.bin \
  build/tests/windows/engine_outcomes.txt

step "windows build"
# The model packer runs at build time, so the cross build takes the Linux one.
cmake --build build --target liveness_model_pack -j "$(nproc)" >/dev/null
cmake --preset windows -DFP_LINUX_BUILD_DIR="$PWD/build" \
  -DFP_HOST_LIVENESS_PACK="$PWD/build/bin/liveness_model_pack" >/dev/null
cmake --build --preset windows -j "$(nproc)"

step "Wine prefix"
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
# Console programs need no display; the prefix is made once, before the tests.
DISPLAY='' "$WINE" wineboot -i >/dev/null 2>&1 || true

step "Wine tests"
DISPLAY='' ctest --preset windows
step "done"
