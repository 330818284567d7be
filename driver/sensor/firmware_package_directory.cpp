// Package listing from the ZIP central directory alone (Windows builds, which have no ZIP
// library): the end record is found in the file's last 64 KiB plus its own 22 bytes, then
// the directory's file headers are walked. Every read is checked against the file size and
// a damaged header ends the walk; no entry is inflated. Multi-disk and ZIP64 archives are
// not firmware packages and are not opened.
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>

#include "driver/sensor/firmware_package.h"

namespace driver {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kHeaderSignature = 0x02014b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kHeaderSize = 46;

std::uint32_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}

std::uint32_t Le32(const std::uint8_t* p) {
  return Le16(p) | Le16(p + 2) << 16;
}

class PackageFile {
 public:
  explicit PackageFile(const std::string& path) : in_(path, std::ios::binary) {
    if (in_ && in_.seekg(0, std::ios::end)) {
      const std::streamoff end = in_.tellg();
      size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
  }

  bool Open() const { return static_cast<bool>(in_); }
  std::uint64_t Size() const { return size_; }

  // Reads exactly `count` bytes at `offset`; false when they are not all in the file.
  bool Read(std::uint64_t offset, std::size_t count, std::uint8_t* out) {
    if (offset > size_ || count > size_ - offset) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    return in_.gcount() == static_cast<std::streamsize>(count);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

struct CentralDirectory {
  std::uint64_t offset = 0;
  std::uint32_t entries = 0;
};

// The end record nearest the end of the file; false when there is none or it does not
// describe a single-disk directory lying before it.
bool FindCentralDirectory(PackageFile& file, CentralDirectory& directory) {
  if (file.Size() < kEndRecordSize) return false;
  const std::uint64_t tailStart = file.Size() - std::min<std::uint64_t>(file.Size(), kMaxCommentSize + kEndRecordSize);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(file.Size() - tailStart));
  if (!file.Read(tailStart, tail.size(), tail.data())) return false;
  for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    const std::uint8_t* end = tail.data() + at;
    if (Le32(end) != kEndSignature) continue;
    const std::uint32_t disk = Le16(end + 4), directoryDisk = Le16(end + 6);
    const std::uint32_t diskEntries = Le16(end + 8), entries = Le16(end + 10);
    const std::uint64_t size = Le32(end + 12), offset = Le32(end + 16);
    if (disk != 0 || directoryDisk != 0 || diskEntries != entries || offset + size > tailStart + at) return false;
    directory.offset = offset;
    directory.entries = entries;
    return true;
  }
  return false;
}

}  // namespace

PackageListing ListPackageEntries(const std::string& path) {
  PackageListing listing;
  PackageFile file(path);
  CentralDirectory directory;
  if (!file.Open() || !FindCentralDirectory(file, directory)) return listing;
  listing.opened = true;
  std::uint64_t at = directory.offset;
  for (std::uint32_t i = 0; i < directory.entries; ++i) {
    std::array<std::uint8_t, kHeaderSize> header{};
    if (!file.Read(at, header.size(), header.data()) || Le32(header.data()) != kHeaderSignature) break;
    const std::uint32_t nameSize = Le16(&header[28]);
    const std::uint64_t recordSize = kHeaderSize + nameSize + Le16(&header[30]) + Le16(&header[32]);
    std::string name(std::min<std::size_t>(nameSize, kMaxEntryName), '\0');
    if (!file.Read(at + kHeaderSize, name.size(), reinterpret_cast<std::uint8_t*>(name.data()))) break;
    // A name ends at its first NUL, as a C string would.
    name.resize(std::min(name.size(), name.find('\0')));
    listing.names.push_back(CleanEntryName(name));
    at += recordSize;
  }
  return listing;
}

}  // namespace driver
