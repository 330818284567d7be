#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, ASan, UBSan) and runs
# each for a bounded time from its committed seeds (fuzz/corpus/<target>),
# two at a time. Fails when a target finds a crash, a leak, a time-out or a
# broken rule; the input that did it is kept in build-fuzz/fuzz-artifacts/.
#
#   .ci/fuzz.sh                          every target, FUZZ_SECONDS (default 45) each
#   FUZZ_SECONDS=3600 .ci/fuzz.sh fuzz_sample   one target for an hour (a longer run)
#
# What a run learns stays in build-fuzz/fuzz-corpus/<target> and is used again
# by the next run in the same build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_wbdi_request fuzz_vendor_packet fuzz_family_b_device fuzz_sample
                                     fuzz_enrollment_template fuzz_compact_template fuzz_image fuzz_liveness_model
                                     fuzz_family_a_device fuzz_firmware_package)

# Largest input per target: a few requests, a packet, a sensor conversation, a
# 300 x 400 sample, a template of a few dozen entries, one entry, a small image,
# a family A conversation, a small firmware package.
max_len() {
  case "$1" in
    fuzz_wbdi_request) echo 4096 ;;
    fuzz_vendor_packet) echo 2048 ;;
    fuzz_family_b_device) echo 8192 ;;
    fuzz_sample) echo 131072 ;;
    fuzz_enrollment_template) echo 4096 ;;
    fuzz_compact_template) echo 1100 ;;
    fuzz_family_a_device) echo 4096 ;;
    fuzz_firmware_package) echo 16384 ;;
    *) echo 65536 ;;
  esac
}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
  else
    echo "fuzz: clang and libclang-rt-dev are needed" >&2
    exit 1
  fi
fi

start=$(date +%s)
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_all -j "$(nproc)"
echo "fuzz: built in $(($(date +%s) - start)) s"

mkdir -p build-fuzz/fuzz-artifacts build-fuzz/fuzz-logs
run_one() {
  local t=$1 seconds=$2
  local corpus=build-fuzz/fuzz-corpus/$t
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
    -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="build-fuzz/fuzz-artifacts/$t-" \
    >"build-fuzz/fuzz-logs/$t.log" 2>&1
}
export -f run_one max_len

failed=0
rm -f build-fuzz/fuzz-logs/failed
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c "run_one {} $seconds || echo {} >> build-fuzz/fuzz-logs/failed" || true
for t in "${targets[@]}"; do
  log=build-fuzz/fuzz-logs/$t.log
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  printf 'fuzz: %-26s %s executions; %s\n' "$t" "${execs:-?}" "${done_line:-no summary}"
done
if [ -s build-fuzz/fuzz-logs/failed ]; then
  for t in $(cat build-fuzz/fuzz-logs/failed); do
    echo "fuzz: $t FAILED; log build-fuzz/fuzz-logs/$t.log; inputs: $(ls build-fuzz/fuzz-artifacts/$t-* 2>/dev/null | tr '\n' ' ')" >&2
    grep -E 'ERROR|SUMMARY|rule broken' "build-fuzz/fuzz-logs/$t.log" | head -5 >&2 || true
    echo "fuzz: reproduce with build-fuzz/fuzz/$t INPUT" >&2
  done
  rm -f build-fuzz/fuzz-logs/failed
  failed=1
fi
echo "fuzz: finished in $(($(date +%s) - start)) s"
exit $failed
