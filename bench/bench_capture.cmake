# Capture latency from touch to completed request and the capture load thread's processor
# time, through the driver in the framework host on a simulated family B sensor.
fp_benchmark(bench_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_capture.cpp
  LIBS fp_driver_core fp_host_umdf fp_host_usb fp_sim_sensors)
