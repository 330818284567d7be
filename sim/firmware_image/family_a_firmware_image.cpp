// Writes a boot EEPROM image of the simulated family A sensor's firmware:
//   family_a_firmware_image VERSION CODE_BYTES OUT
// VERSION is "J.M.N" (the version the sensor reports once it boots the image),
// CODE_BYTES the size of its program (at most 16 000).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/sensors/family_a_sensor.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: family_a_firmware_image VERSION CODE_BYTES OUT\n");
    return 2;
  }
  const std::string version = argv[1];
  char* end = nullptr;
  const unsigned long codeBytes = std::strtoul(argv[2], &end, 10);
  if (sim::Fx2Controller::ReleaseOf(version) == 0 || end == argv[2] || *end != '\0' || codeBytes == 0 ||
      codeBytes > 16000) {
    std::fprintf(stderr, "family_a_firmware_image: bad version '%s' or program size '%s'\n", argv[1], argv[2]);
    return 2;
  }
  const std::vector<std::uint8_t> image = sim::FamilyAFirmwareImage(version, codeBytes);
  FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  if (std::fclose(f) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
