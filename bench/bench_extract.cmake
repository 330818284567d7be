# Whole-extraction timing per image size and per stage, minutiae accuracy on generated prints
# with ground truth, and minutiae counts on the FVC sample sets when present.
fp_benchmark(bench_extract SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_extract.cpp
             LIBS fp_extract fp_adapter fp_sim_fingers fp_imageio)
