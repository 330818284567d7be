fp_benchmark(bench_extract_stages SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_extract_stages.cpp
             LIBS fp_extract fp_extract_render)
