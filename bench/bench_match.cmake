fp_benchmark(bench_match SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_match.cpp LIBS fp_match fp_template fp_extract fp_testsupport)
