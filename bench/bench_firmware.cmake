fp_benchmark(bench_firmware SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_firmware.cpp
  LIBS fp_driver_core fp_host_umdf fp_host_usb fp_sim_sensors PkgConfig::MINIZIP)
