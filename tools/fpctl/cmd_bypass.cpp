// fpctl bypass: one raw USB transfer through the driver's vendor control unit,
// for developers.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_vendor.h"

namespace {

const char* kName = "bypass";

// The numbers go into the packet as they stand, and RunBypass relies on the odd ones being the
// sending types.
const std::map<std::string, std::uint8_t> kTypes = {
    {"control-rx", 0}, {"control-tx", 1}, {"interrupt-rx", 2}, {"interrupt-tx", 3}, {"bulk-rx", 4}, {"bulk-tx", 5},
};

// Separators are dropped before the digits are paired, so "02:03:11" gives three bytes but "2:3"
// gives the single byte 0x23. An odd digit count is refused, and out is touched only once the
// whole text has passed.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Sixteen bytes to a line, each line led by its offset in hex; the second line starts with 0010.
void Dump(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    std::printf("%04zx:", i);
    for (std::size_t j = i; j < std::min(bytes.size(), i + 16); ++j) std::printf(" %02x", bytes[j]);
    std::printf("\n");
  }
}

int RunBypass(std::vector<std::string> argv) {
  std::vector<std::string> options = fpctl::kSensorOptions;
  for (const char* o : {"request", "value", "index", "size", "timeout", "data"}) options.push_back(o);
  fpctl::Args args(std::move(argv), options, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().size() != 1 || !kTypes.count(args.positional()[0])) {
    return fpctl::UsageError(kName,
                             "expected one transfer type: control-rx, control-tx, interrupt-rx, "
                             "interrupt-tx, bulk-rx or bulk-tx");
  }
  const std::uint8_t type = kTypes.at(args.positional()[0]);
  std::vector<std::uint8_t> data;
  if (auto hex = args.get("data"); hex && !ParseHexBytes(*hex, data)) {
    return fpctl::UsageError(kName, "--data takes hex bytes, e.g. 02:03:11");
  }
  const bool sends = type == 1 || type == 3 || type == 5;
  const long long request = args.getInt("request", 0, 0, 255);
  const long long value = args.getInt("value", 0, 0, 65535);
  const long long index = args.getInt("index", 0, 0, 65535);
  // Without --size, a sending type sends exactly the bytes of --data and a reading type asks for
  // 64.
  const long long size = args.getInt("size", sends ? static_cast<long long>(data.size()) : 64, 0, 1 << 20);
  const long long timeout = args.getInt("timeout", 1000, 0, 65535);
  // Checked a second time because the getInt calls above record range errors and return their
  // fallbacks.
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  // Makes the payload exactly size bytes: three data bytes with --size 5 gain two zeros, and a
  // longer text is cut. Reading types carry no payload, so --data is dropped for them.
  data.resize(sends ? static_cast<std::size_t>(size) : 0, 0);

  // Low byte first, written out by hand so that the packet does not depend on the byte order of
  // the machine.
  auto u16 = [](long long v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  };
  std::vector<std::uint8_t> command = {static_cast<std::uint8_t>(request), type};
  // The size goes as two halves, low one first: 70000 is 0x11170 and becomes 70 11 01 00. With
  // request and type in front, the command is 16 bytes long; the order of the fields is the packet
  // layout and must stay.
  for (auto part : {u16(value), u16(index), u16(0), u16(size), u16(size >> 16), u16(timeout), u16(0)}) {
    command.insert(command.end(), part.begin(), part.end());
  }
  int exitCode = 0;
  auto session = fpctl::OpenVendorSession(kName, args, &exitCode);
  if (!session) return exitCode;
  // A failed transfer answers with text in the output buffer, so even a request for 0 or 4 bytes
  // leaves room for a message.
  constexpr std::size_t kErrorRoom = 32;
  const host::umdf::IoResult r = fpctl::SendVendor(*session, fpctl::VendorPacket(fpctl::kPacketBypass, command, data),
                                                   std::max<std::size_t>(static_cast<std::size_t>(size), kErrorRoom));
  // S_FALSE counts as a success code, so a FAILED() test would miss it. It is handled first
  // because here the output is an error text and not data to dump.
  if (r.status == S_FALSE) {
    return fpctl::Failure(kName, "the transfer failed: " + std::string(r.output.begin(), r.output.end()));
  }
  if (r.status != S_OK) return fpctl::Failure(kName, "the request failed (" + fpctl::ResultText(r.status) + ")");
  Dump(r.output);
  return 0;
}

const fpctl::Registration reg{
    {kName, "one raw USB transfer through the driver (for developers)",
     std::string("usage: fpctl bypass TYPE [--request R] [--value V] [--index I] [--size N]\n"
                 "                    [--timeout MS] [--data HEX] [options]\n\n"
                 "TYPE is control-rx, control-tx, interrupt-rx, interrupt-tx, bulk-rx or bulk-tx.\n"
                 "Vendor control transfers use request R (a read always sends value 1 and\n"
                 "index 0); --timeout applies to interrupt reads. Sending types send --data\n"
                 "(hex, zero-padded to --size); reading types read --size bytes (default 64)\n"
                 "and print them as hex.\n\n") +
         fpctl::kSensorHelp,
     &RunBypass}};

}  // namespace
