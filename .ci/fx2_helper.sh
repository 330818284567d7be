#!/usr/bin/env bash
# Checks that the checked-in helper firmware (firmware/fx2_helper/fx2_helper.hex)
# is what its C source builds to. Needs Debian's sdcc; skips without it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v sdcc >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sdcc >/dev/null
  else
    echo "fx2_helper: sdcc not installed, skipped"
    exit 0
  fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp firmware/fx2_helper/fx2_helper.c firmware/fx2_helper/build.sh "$work/"
"$work/build.sh" >/dev/null
if ! cmp -s "$work/fx2_helper.hex" firmware/fx2_helper/fx2_helper.hex; then
  echo "fx2_helper: fx2_helper.hex is not what fx2_helper.c builds to; run firmware/fx2_helper/build.sh" >&2
  diff "$work/fx2_helper.hex" firmware/fx2_helper/fx2_helper.hex | head -20 >&2
  exit 1
fi
echo "fx2_helper: hex matches its source"
