// Prints the generated part of engine/extract/tables.cpp: the smoothing kernel and the
// vector angle table. Build and run by hand when a defining rule changes:
//   c++ -std=c++20 -O2 -I<repo> engine/extract/gen/make_tables.cpp -o /tmp/make_tables
//   /tmp/make_tables > /tmp/generated.inc
// and replace the lines between the "generated" markers of tables.cpp with its output.
#include <cstdio>

#include "engine/extract/gen/table_sampling.h"

int main() {
  using namespace engine::tablegen;
  std::printf("const SmoothingKernelRow SmoothingKernel[kOrientationUnits] = {\n");
  for (int theta = 0; theta < 120; ++theta) {
    const KernelRow row = SampleKernelRow(theta);
    if (!row.symmetric || row.taps.size() > 15) {
      std::fprintf(stderr, "row %d: %s\n", theta, row.symmetric ? "too many taps" : "not symmetric");
      return 1;
    }
    std::printf("    {%d, %zu, {", row.centre, row.taps.size());
    for (std::size_t k = 0; k < row.taps.size(); ++k)
      std::printf("%s{%d, %d, %d}", k ? ", " : "", row.taps[k].dy, row.taps[k].dx, row.taps[k].weight);
    std::printf("}},  // %d\n", theta);
  }
  std::printf("};\n\n");
  std::printf("const std::uint8_t VectorAngleTable[kVectorAngleTableSize][kVectorAngleTableSize] = {\n");
  for (int dy = 0; dy < 50; ++dy) {
    std::printf("    {");
    for (int dx = 0; dx < 50; ++dx) std::printf("%s%d", dx ? ", " : "", AngleTableEntry(dy, dx));
    std::printf("},\n");
  }
  std::printf("};\n");
  return 0;
}
