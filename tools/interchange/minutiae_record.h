// Finger minutiae records in the two published interchange layouts:
//   kIso  — the international finger minutiae record of 2005 (24-byte header, 4-byte length);
//   kAnsi — the American record of 2004 (26-byte header with a product identifier, 2-byte length
//           or 0 followed by a 4-byte length).
// Both start with "FMR\0" and " 20\0", hold finger views of 6-byte minutiae (2-bit type, 14-bit x,
// 14-bit y, one angle byte, one quality byte) and end each view with an extended-data block.
// Coordinates are pixels, origin top-left, y down; resolutions are pixels per centimetre.
// Angles are kept here in whole degrees counter-clockwise from +x (y up), 0..359; the record
// stores them in 256ths of a turn (kIso) or in 2-degree units (kAnsi).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace interchange {

enum class RecordFormat { kIso, kAnsi };

enum class MinutiaType : std::uint8_t { kOther = 0, kRidgeEnding = 1, kBifurcation = 2 };

struct Minutia {
  std::uint16_t x = 0;  // 0..16383
  std::uint16_t y = 0;  // 0..16383
  std::uint16_t angleDegrees = 0;
  MinutiaType type = MinutiaType::kOther;
  std::uint8_t quality = 0;  // 0..100 (0: not reported)
};

struct FingerView {
  std::uint8_t fingerPosition = 0;  // 0 unknown, 1 right thumb .. 10 left little
  std::uint8_t viewNumber = 0;      // 0..15
  std::uint8_t impressionType = 0;  // 0 live-scan plain
  std::uint8_t quality = 0;         // 0..100
  std::vector<Minutia> minutiae;    // at most 255
};

struct MinutiaeRecord {
  std::uint16_t width = 0;  // image size in pixels
  std::uint16_t height = 0;
  std::uint16_t xResolution = 197;  // pixels per centimetre (197 = 500 ppi)
  std::uint16_t yResolution = 197;
  std::uint16_t equipmentId = 0;  // 12 bits
  std::uint8_t compliance = 0;    // 4 bits
  std::uint32_t productId = 0;    // kAnsi only: owner (high 16 bits) and type
  std::vector<FingerView> views;  // at most 255
};

// Pixels per centimetre for a resolution in pixels per inch, and back (rounded).
std::uint16_t PixelsPerCentimetre(int pixelsPerInch);
int PixelsPerInch(std::uint16_t pixelsPerCentimetre);

// Angle conversions, rounded to the nearest unit.
std::uint8_t EncodeAngle(RecordFormat format, int degrees);
std::uint16_t DecodeAngle(RecordFormat format, std::uint8_t unit);

// Writes the record; false (with a reason) when a value does not fit its field.
bool EncodeMinutiaeRecord(const MinutiaeRecord& record, RecordFormat format, std::vector<std::uint8_t>& out,
                          std::string& error);

// Reads a record of either layout (told apart by its header and length fields). Every read is
// checked against `size`; a record that is truncated, longer than its data or inconsistent is
// refused with a reason. `format` receives the layout found.
bool DecodeMinutiaeRecord(const std::uint8_t* data, std::size_t size, MinutiaeRecord& record, RecordFormat& format,
                          std::string& error);

// Plain text list: one minutia a line, "x y theta quality" (theta in degrees as above).
std::string FormatMinutiaeText(const std::vector<Minutia>& minutiae);

}  // namespace interchange
