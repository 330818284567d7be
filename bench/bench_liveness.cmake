fp_benchmark(bench_liveness SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_liveness.cpp LIBS fp_driver_liveness fp_sim_fingers)
