#!/usr/bin/env bash
# ThreadSanitizer run of the threaded tests only, bounded for CI: capture
# requests, cancellations, resets, status and attribute queries from several
# clients while the simulated sensor behaves and while it misbehaves; the
# framework host's request races; engine pipelines on several threads and the
# shared first-capture slot; a sensor unplugged during a capture, removed by the
# host on its own thread, and plugged in again. Builds only these programs (preset tsan).
#
#   .ci/tsan.sh                              the CI run
#   FP_CAPTURE_STRESS=10000 .ci/tsan.sh      a longer capture stress
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
cmake --preset tsan >/dev/null
cmake --build build-tsan -j "$(nproc)" --target test_driver_capture_stress test_host_umdf test_engine_adapter \
  test_host_unplug SensorDriver
echo "tsan: built in $(($(date +%s) - start)) s"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
run() {
  local t0
  t0=$(date +%s)
  "$@"
  echo "tsan: $1 took $(($(date +%s) - t0)) s"
}
FP_CAPTURE_STRESS=${FP_CAPTURE_STRESS:-3000} run build-tsan/tests/test_driver_capture_stress
FP_HOST_STRESS=${FP_HOST_STRESS:-500} run build-tsan/tests/test_host_umdf \
  --gtest_filter='HostRequestTest.ParallelQueue*:HostRequestTest.*Race*:HostRequestTest.ManyClients*:HostRequestTest.Cancel*:HostRequestTest.Closing*'
run build-tsan/tests/test_engine_adapter --gtest_filter='TwoPipelines.*:PipelineThreads.*'
run build-tsan/tests/test_host_unplug
echo "tsan: finished in $(($(date +%s) - start)) s"
