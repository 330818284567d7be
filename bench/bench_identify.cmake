# Identification against a prebuilt template database of 1 000 and 10 000 fingers, and
# end-to-end accuracy of enrollment, verification and identification on generated fingers.
fp_benchmark(bench_identify SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_identify.cpp
  LIBS fp_adapter fp_host_service fp_host_storage fp_sim_fingers)
