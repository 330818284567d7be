#!/bin/sh
# Rebuilds fx2_helper.hex from fx2_helper.c with sdcc (Debian package sdcc).
# The hex file is checked in, so the driver builds without sdcc; run this after
# changing the program and commit both files.
set -eu
cd "$(dirname "$0")"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Code from address 0 in the controller's 16 KiB RAM; variables above it.
sdcc -mmcs51 --model-small --code-loc 0x0000 --code-size 0x3000 --xram-loc 0x3000 --xram-size 0x0800 \
  --iram-size 256 -o "$out/" fx2_helper.c
packihx "$out/fx2_helper.ihx" > fx2_helper.hex
echo "fx2_helper.hex: $(grep -c '^:10\|^:0' fx2_helper.hex) records"
