fp_benchmark(bench_synth SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_synth.cpp LIBS fp_sim_fingers)
