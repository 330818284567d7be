#!/bin/sh
# Records the USB sessions the replay test plays back: one capture of generated finger 3
# on each simulated family, through the sensor driver in the framework host. Prints the
# image digest of each capture; the test expects the same digest from the replay.
#   tests/host/replay/record.sh [build/bin/fpctl]
set -e
here=$(cd "$(dirname "$0")" && pwd)
fpctl=${1:-$here/../../../build/bin/fpctl}
for family in a b; do
  "$fpctl" capture --sensor sim-$family --seed 1 --sim-finger 3 --impression 1 \
    --record "$here/family_$family.fpusb" --json | sed -n 's/.*"image_sha256":"\([0-9a-f]*\)".*/family '$family': \1/p'
done
ls -l "$here"/family_*.fpusb
