/*
 * Captures USB traffic in a gzip-compressed file and plays it back without the device.
 * RecordingUsbDevice passes each transfer to an inner device, then appends the request, outcome
 * and bytes through RecordingWriter. LoadRecording reads the file into memory, and ReplayUsbDevice
 * splits its transfers into one queue per endpoint and answers each request from the front of its
 * queue. The first request that does not match is remembered, and later ones that reach the queues
 * fail with kNoDevice. Writing and reading list the fields by hand in the same order, so a layout
 * change has to be made on both sides.
 */
#include "host/usb/usb_recording.h"

#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace host::usb {

namespace {

// Eight characters without a terminating zero, so sizeof gives exactly the length that is written
// and compared.
constexpr char kMagic[8] = {'F', 'P', 'U', 'S', 'B', 'R', 'E', 'C'};
// A transfer larger than this is not something this stack sends; a length past it means
// the file is damaged, not a reason to allocate gigabytes.
constexpr std::uint32_t kMaxTransfer = 64u << 20;

// Little-endian writing into a byte vector.
struct Out {
  std::vector<std::uint8_t> bytes;
  // Keeps only the low 8 bits, so counts have to be capped before they get here.
  void u8(unsigned v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v & 0xFF);
    u8((v >> 8) & 0xFF);
  }
  // The low half goes first: 0x12345678 is stored as 78 56 34 12.
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void raw(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

// Little-endian reading from the decompressed stream; any short read sets `bad`.
struct In {
  gzFile file;
  bool bad = false;
  // Once a read has fallen short, later calls fail without touching the file. Callers can
  // therefore read a run of fields and check bad once at the end.
  bool Read(void* to, std::size_t n) {
    if (bad) return false;
    if (n == 0) return true;
    const int got = gzread(file, to, static_cast<unsigned>(n));
    // gzread returns -1 on an error, which counts as a short read here too.
    if (got != static_cast<int>(n)) bad = true;
    return !bad;
  }
  std::uint8_t u8() {
    std::uint8_t b[1] = {0};
    Read(b, 1);
    return b[0];
  }
  std::uint16_t u16() {
    std::uint8_t b[2] = {0, 0};
    Read(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::uint32_t u32() {
    // Read in a statement of its own because the operands of | have no fixed evaluation order, and
    // the low half must leave the stream first.
    std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
};

void PutSetup(Out& o, const SetupPacket& s) {
  o.u8(s.requestType);
  o.u8(s.request);
  o.u16(s.value);
  o.u16(s.index);
  o.u16(s.length);
}

SetupPacket GetSetup(In& in) {
  SetupPacket s;
  s.requestType = in.u8();
  s.request = in.u8();
  s.value = in.u16();
  s.index = in.u16();
  s.length = in.u16();
  return s;
}

// Bulk and interrupt transfers carry a default setup packet both when recorded and when replayed,
// so they compare equal here.
bool SameSetup(const SetupPacket& a, const SetupPacket& b) {
  return a.requestType == b.requestType && a.request == b.request && a.value == b.value && a.index == b.index &&
         a.length == b.length;
}

// Mirrors the order in which RecordingWriter::Create writes. The checks are skipped once in.bad is
// set, so a truncated file gets the message at the end and not a misleading one about its version
// or descriptor.
bool ReadHeader(In& in, RecordedDevice& device, std::string& error) {
  char magic[8];
  if (!in.Read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    error = "not a USB recording";
    return false;
  }
  const std::uint16_t version = in.u16();
  // Two bytes that Create writes as zero; their value is ignored.
  in.u16();
  if (!in.bad && version != kRecordingVersion) {
    error = "USB recording version " + std::to_string(version) + " (this build reads version " +
            std::to_string(kRecordingVersion) + ")";
    return false;
  }
  std::uint8_t descriptor[kDeviceDescriptorSize];
  in.Read(descriptor, sizeof descriptor);
  if (!in.bad && !DeviceDescriptor::Parse(descriptor, device.descriptor)) {
    error = "the recording's device descriptor is damaged";
    return false;
  }
  device.speed = static_cast<UsbSpeed>(in.u8());
  // The length has 16 bits, so even a damaged file makes this allocate at most 65535 bytes.
  device.location.resize(in.u16());
  in.Read(device.location.data(), device.location.size());
  const unsigned interfaces = in.u8();
  // Testing in.bad stops both loops early on a truncated file. A half-filled entry does no harm,
  // because LoadRecording discards the whole result on failure.
  for (unsigned i = 0; i < interfaces && !in.bad; ++i) {
    InterfaceInfo itf;
    itf.number = in.u8();
    itf.alternateSetting = in.u8();
    itf.interfaceClass = in.u8();
    itf.interfaceSubClass = in.u8();
    itf.interfaceProtocol = in.u8();
    const unsigned endpoints = in.u8();
    for (unsigned e = 0; e < endpoints && !in.bad; ++e) {
      EndpointInfo ep;
      ep.address = in.u8();
      // The mask keeps the value within the four EndpointType enumerators.
      ep.type = static_cast<EndpointType>(in.u8() & 3);
      ep.maxPacketSize = in.u16();
      ep.interval = in.u8();
      itf.endpoints.push_back(ep);
    }
    device.interfaces.push_back(std::move(itf));
  }
  if (in.bad) error = "the recording ends inside its header";
  return !in.bad;
}

// One transfer; false at the clean end of the stream, or with `error` set when cut short.
bool ReadTransfer(In& in, RecordedTransfer& t, std::string& error) {
  std::uint8_t kind = 0;
  // Reads directly and not through in.u8(), because running out of data at this point is the
  // normal end and must not set in.bad. A decompression error also returns false here;
  // LoadRecording tells the two apart.
  if (gzread(in.file, &kind, 1) != 1) return false;
  // These are control, bulk and interrupt. Isochronous, 1, is refused because UsbDevice offers no
  // such transfer.
  if (kind != 0 && kind != 2 && kind != 3) {
    error = "the recording holds a transfer of unknown kind " + std::to_string(kind);
    return false;
  }
  t.kind = static_cast<EndpointType>(kind);
  t.endpoint = in.u8();
  t.setup = GetSetup(in);
  t.length = in.u32();
  const std::uint8_t status = in.u8();
  t.transferred = in.u32();
  const std::uint32_t n = in.u32();
  // Must come before the resize below, which trusts n. The limit is 64 * 1048576 = 67108864 bytes,
  // and status values above 8 have no enumerator.
  if (!in.bad && (status > static_cast<std::uint8_t>(UsbStatus::kNotSupported) || n > kMaxTransfer ||
                  t.transferred > kMaxTransfer || t.length > kMaxTransfer)) {
    error = "the recording holds a damaged transfer";
    return false;
  }
  t.status = static_cast<UsbStatus>(status);
  t.data.resize(n);
  in.Read(t.data.data(), n);
  if (in.bad) {
    error = "the recording is cut short";
    return false;
  }
  return true;
}

std::string Hex(unsigned value, int digits) {
  // The asterisk takes the minimum width from digits: 0x6 with 2 digits gives "06", and 0x100 with
  // 4 gives "0100".
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// A read of the device descriptor comes out as "control 80 06 0100 0000 [18]". Play uses this text
// for both sides of a divergence message.
std::string RecordedTransfer::Describe() const {
  if (kind == EndpointType::kControl) {
    return "control " + Hex(setup.requestType, 2) + " " + Hex(setup.request, 2) + " " + Hex(setup.value, 4) + " " +
           Hex(setup.index, 4) + " [" + std::to_string(setup.length) + "]";
  }
  return std::string(kind == EndpointType::kBulk ? "bulk" : "interrupt") + " 0x" + Hex(endpoint, 2) +
         (IsIn() ? " IN [" : " OUT [") + std::to_string(length) + "]";
}

// Reads to the end before touching out, so a failed load leaves the caller's recording as it was.
// error must be empty on entry, since any text in it counts as a failure.
bool LoadRecording(const std::string& path, Recording& out, std::string& error) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  In in{file};
  Recording r;
  bool ok = ReadHeader(in, r.device, error);
  while (ok) {
    RecordedTransfer t;
    // Ends the loop at the clean end as well as on damage; only error shows which it was.
    if (!ReadTransfer(in, t, error)) break;
    r.transfers.push_back(std::move(t));
  }
  int zerr = Z_OK;
  // Has to be asked before gzclose, which frees the handle and the message with it. It catches a
  // stream that breaks exactly between two transfers, which ReadTransfer cannot distinguish from
  // the normal end.
  const char* zmessage = gzerror(file, &zerr);
  if (ok && error.empty() && zerr != Z_OK && zerr != Z_STREAM_END) {
    error = std::string("the recording is damaged (") + zmessage + ")";
  }
  gzclose(file);
  if (!ok || !error.empty()) {
    error = path + ": " + error;
    return false;
  }
  out = std::move(r);
  return true;
}

// ---------------------------------------------------------------- writing

std::unique_ptr<RecordingWriter> RecordingWriter::Create(const std::string& path, const RecordedDevice& device,
                                                         std::string& error) {
  std::unique_ptr<RecordingWriter> w(new RecordingWriter());
  // The 9 selects zlib's highest compression level.
  w->file_ = gzopen(path.c_str(), "wb9");
  if (w->file_ == nullptr) {
    error = "cannot write " + path;
    return nullptr;
  }
  Out o;
  o.raw(std::span(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic));
  o.u16(kRecordingVersion);
  o.u16(0);
  o.raw(device.descriptor.Serialize());
  o.u8(static_cast<unsigned>(device.speed));
  // The length field has 16 bits, so a longer location is cut to 65535 bytes.
  const std::string location = device.location.substr(0, 0xFFFF);
  o.u16(static_cast<unsigned>(location.size()));
  o.raw(std::span(reinterpret_cast<const std::uint8_t*>(location.data()), location.size()));
  // The count and the loop share the cap of 255 so that they agree. Without it, 300 interfaces
  // would be stored as 300 - 256 = 44, and the reader would take the rest for transfers.
  o.u8(static_cast<unsigned>(std::min<std::size_t>(device.interfaces.size(), 255)));
  for (std::size_t i = 0; i < device.interfaces.size() && i < 255; ++i) {
    const InterfaceInfo& itf = device.interfaces[i];
    o.u8(itf.number);
    o.u8(itf.alternateSetting);
    o.u8(itf.interfaceClass);
    o.u8(itf.interfaceSubClass);
    o.u8(itf.interfaceProtocol);
    o.u8(static_cast<unsigned>(std::min<std::size_t>(itf.endpoints.size(), 255)));
    for (std::size_t e = 0; e < itf.endpoints.size() && e < 255; ++e) {
      o.u8(itf.endpoints[e].address);
      o.u8(static_cast<unsigned>(itf.endpoints[e].type));
      o.u16(itf.endpoints[e].maxPacketSize);
      o.u8(itf.endpoints[e].interval);
    }
  }
  // On failure the returned null destroys w, whose destructor closes the file.
  if (!w->Put(o.bytes)) {
    error = "cannot write " + path;
    return nullptr;
  }
  return w;
}

// A failure found here is lost, so whoever needs to know that the file is complete must call
// Close() first.
RecordingWriter::~RecordingWriter() {
  std::string ignored;
  Close(ignored);
}

// A failure sticks: after one incomplete write nothing more is appended, because the reader could
// not find where the next record starts. Write calls this with mutex_ held; Create needs no lock,
// as nobody else has the writer yet.
bool RecordingWriter::Put(const std::vector<std::uint8_t>& bytes) {
  if (file_ == nullptr || failed_) return false;
  if (!bytes.empty() && gzwrite(static_cast<gzFile>(file_), bytes.data(), static_cast<unsigned>(bytes.size())) !=
                            static_cast<int>(bytes.size())) {
    failed_ = true;
  }
  return !failed_;
}

void RecordingWriter::Write(const RecordedTransfer& t) {
  Out o;
  o.u8(static_cast<unsigned>(t.kind));
  o.u8(t.endpoint);
  PutSetup(o, t.setup);
  o.u32(t.length);
  o.u8(static_cast<unsigned>(t.status));
  o.u32(t.transferred);
  o.u32(static_cast<std::uint32_t>(t.data.size()));
  o.raw(t.data);
  // The record is built outside the lock and written in one piece under it, so transfers ending on
  // different threads do not mix their bytes. A failed write is not reported here but by Close().
  std::lock_guard lock(mutex_);
  Put(o.bytes);
}

bool RecordingWriter::Close(std::string& error) {
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return !failed_;
  // gzclose writes out data that is still buffered, so it can be the first call to fail. The
  // handle is gone either way, which is why file_ is cleared on failure too.
  if (gzclose(static_cast<gzFile>(file_)) != Z_OK) failed_ = true;
  file_ = nullptr;
  if (failed_) error = "the USB recording could not be written completely";
  return !failed_;
}

RecordingUsbDevice::RecordingUsbDevice(std::shared_ptr<UsbDevice> inner, std::unique_ptr<RecordingWriter> writer)
    : inner_(std::move(inner)), writer_(std::move(writer)) {}

// Takes the snapshot that RecordingWriter::Create stores in the header.
RecordedDevice RecordingUsbDevice::DeviceOf(const UsbDevice& device) {
  return {device.Descriptor(), device.Speed(), device.Location(), device.Interfaces()};
}

// Callers fill either sent or received, depending on the direction. length keeps the size asked
// for, which replay compares, while data holds what actually moved: a 64-byte read that got 10
// bytes stores length 64 and 10 bytes.
void RecordingUsbDevice::Record(EndpointType kind, std::uint8_t endpoint, const SetupPacket& setup,
                                std::span<const std::uint8_t> sent, std::span<const std::uint8_t> received,
                                std::uint32_t length, const TransferResult& result) {
  RecordedTransfer t;
  t.kind = kind;
  t.endpoint = endpoint;
  t.setup = setup;
  t.length = length;
  t.status = result.status;
  t.transferred = static_cast<std::uint32_t>(result.transferred);
  // Stored in full even if the transfer failed halfway, because replay compares everything the
  // driver tried to send.
  if (!sent.empty()) t.data.assign(sent.begin(), sent.end());
  if (!received.empty())
    t.data.assign(received.begin(), received.begin() + std::min(result.transferred, received.size()));
  writer_->Write(t);
}

TransferResult RecordingUsbDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                                           CancelToken* cancel) {
  // The bytes sent are taken before the transfer: the data stage buffer is the caller's.
  std::vector<std::uint8_t> sent;
  // The smaller size is used because the buffer may be shorter than setup.length; the inner device
  // still gets the request unchanged.
  if (!setup.IsIn()) sent.assign(data.begin(), data.begin() + std::min<std::size_t>(setup.length, data.size()));
  const TransferResult r = inner_->Control(setup, data, timeout, cancel);
  // Written once the transfer has ended, so the file follows the order of completion: an interrupt
  // read that starts before a bulk write but ends after it is recorded second.
  Record(EndpointType::kControl, 0, setup, sent, setup.IsIn() ? data : std::span<std::uint8_t>(), setup.length, r);
  return r;
}

TransferResult RecordingUsbDevice::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                        CancelToken* cancel) {
  // Bit 7 of the address gives the direction: 0x81 is read from the device, 0x01 is written to it.
  const bool in = (endpoint & 0x80) != 0;
  std::vector<std::uint8_t> sent;
  if (!in) sent.assign(data.begin(), data.end());
  const TransferResult r = inner_->Bulk(endpoint, data, timeout, cancel);
  Record(EndpointType::kBulk, endpoint, {}, sent, in ? data : std::span<std::uint8_t>(),
         static_cast<std::uint32_t>(data.size()), r);
  return r;
}

TransferResult RecordingUsbDevice::Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                             CancelToken* cancel) {
  const bool in = (endpoint & 0x80) != 0;
  std::vector<std::uint8_t> sent;
  if (!in) sent.assign(data.begin(), data.end());
  const TransferResult r = inner_->Interrupt(endpoint, data, timeout, cancel);
  Record(EndpointType::kInterrupt, endpoint, {}, sent, in ? data : std::span<std::uint8_t>(),
         static_cast<std::uint32_t>(data.size()), r);
  return r;
}

// ---------------------------------------------------------------- replay

ReplayUsbDevice::ReplayUsbDevice(Recording recording) : device_(std::move(recording.device)) {
  // Order is kept within an endpoint but not between endpoints, so threads may interleave
  // differently than during the recording. 0x01 and 0x81 have separate queues, and control
  // transfers share queue 0.
  for (auto& t : recording.transfers)
    queues_[t.kind == EndpointType::kControl ? 0 : t.endpoint].push_back(std::move(t));
}

std::string ReplayUsbDevice::Divergence() const {
  std::lock_guard lock(mutex_);
  return divergence_;
}

// Zero after a run means that every recorded transfer was asked for; a transfer that caused a
// divergence still counts as remaining.
std::size_t ReplayUsbDevice::Remaining() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [endpoint, queue] : queues_) n += queue.size();
  return n;
}

TransferResult ReplayUsbDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout,
                                        CancelToken* cancel) {
  // The time-out is ignored, so a recorded time-out is returned at once without waiting for it.
  if (data.size() < setup.length) return {UsbStatus::kInvalidArgument, 0};
  return Play(EndpointType::kControl, 0, setup, data.first(setup.length), cancel);
}

TransferResult ReplayUsbDevice::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout,
                                     CancelToken* cancel) {
  return Play(EndpointType::kBulk, endpoint, {}, data, cancel);
}

TransferResult ReplayUsbDevice::Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout,
                                          CancelToken* cancel) {
  return Play(EndpointType::kInterrupt, endpoint, {}, data, cancel);
}

// Matches the request against the front of its queue, then repeats the recorded outcome. Kind,
// endpoint, setup packet and length must agree, and for OUT transfers the bytes as well.
TransferResult ReplayUsbDevice::Play(EndpointType kind, std::uint8_t endpoint, const SetupPacket& setup,
                                     std::span<std::uint8_t> data, CancelToken* cancel) {
  // Comes before the queue is touched, so a transfer refused here uses up no recorded entry.
  if (cancel != nullptr && cancel->IsCancelled()) return {UsbStatus::kCancelled, 0};
  RecordedTransfer asked;
  asked.kind = kind;
  asked.endpoint = endpoint;
  asked.setup = setup;
  asked.length = static_cast<std::uint32_t>(kind == EndpointType::kControl ? setup.length : data.size());
  RecordedTransfer t;
  {
    std::lock_guard lock(mutex_);
    // After a divergence the queues no longer match what the driver does, so nothing more is
    // played and the first message is kept.
    if (!divergence_.empty()) return {UsbStatus::kNoDevice, 0};
    auto& queue = queues_[kind == EndpointType::kControl ? 0 : endpoint];
    std::string why;
    if (queue.empty()) {
      why = "the recording has no more transfers here";
    } else {
      const RecordedTransfer& next = queue.front();
      // The lengths are compared as asked, not as transferred: a 64-byte read does not match a
      // recorded 32-byte one even if both would have returned 10 bytes.
      if (next.kind != kind || next.endpoint != endpoint || !SameSetup(next.setup, setup) ||
          next.length != asked.length) {
        why = "the recording has " + next.Describe();
      } else if (!asked.IsIn() &&
                 (next.data.size() != asked.length || std::memcmp(next.data.data(), data.data(), asked.length) != 0)) {
        why = "the bytes sent differ from the recorded ones";
      }
    }
    if (!why.empty()) {
      // The number counts from 1 across all endpoints: after four played transfers the message
      // names transfer 5.
      divergence_ = "the driver left the recording at transfer " + std::to_string(played_ + 1) + ": " +
                    asked.Describe() + ", but " + why;
      std::fprintf(stderr, "usb replay: %s\n", divergence_.c_str());
      return {UsbStatus::kNoDevice, 0};
    }
    // Moved out so that the lock can be released before the wait below; otherwise one waiting read
    // would block the other endpoints.
    t = std::move(queue.front());
    queue.pop_front();
    ++played_;
  }
  if (t.status == UsbStatus::kCancelled && cancel != nullptr) {
    // The recorded transfer waited until the driver cancelled it: wait for that again.
    std::mutex m;
    std::condition_variable cv;
    // Declared after m and cv, so it is destroyed before them, and its destructor waits for a
    // Cancel() that is still using them. Taking m in the wake-up keeps the notification from
    // falling between the test and the sleep.
    CancelToken::Subscription sub(cancel, [&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    // Released before sub is destroyed, since a running wake-up may be waiting for m.
    std::unique_lock l(m);
    cv.wait(l, [&] { return cancel->IsCancelled(); });
    return {UsbStatus::kCancelled, 0};
  }
  const std::size_t copied = std::min(t.data.size(), data.size());
  // Only IN transfers write to the caller's buffer; for OUT the recorded bytes served just for the
  // comparison above.
  if (asked.IsIn() && copied != 0) std::memcpy(data.data(), t.data.data(), copied);
  return {t.status, t.transferred};
}

}  // namespace host::usb
