# The family A frame processing: distortion correction of one raw frame, background
# compensation, the background update and the whole compensated frame of a capture.
fp_benchmark(bench_family_a SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_family_a.cpp
  LIBS fp_driver_sensor fp_driver_imaging fp_sim_sensors fp_host_usb)
