#include "host/service/sensor_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/record_layout.h"

namespace host {

namespace {

namespace cd = platform::capture_data;
namespace bir = platform::bir;
namespace rec = platform::finger_record;

constexpr std::size_t kHeaderSize = cd::kHeaderSize;
// The driver never asks for more than this for one capture.
constexpr std::uint32_t kLargestCapture = 64u << 20;
constexpr int kCaptureAttempts = 3;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

WINBIO_CAPTURE_PARAMETERS ParametersFor(WINBIO_BIR_PURPOSE purpose) {
  WINBIO_CAPTURE_PARAMETERS p{};
  p.PayloadSize = sizeof p;
  p.Purpose = purpose;
  p.Format.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  p.Format.Type = WINBIO_ANSI_381_FORMAT_TYPE;
  p.Flags = WINBIO_DATA_FLAG_RAW;
  return p;
}

}  // namespace

HRESULT CaptureResult::Outcome() const {
  if (FAILED(requestStatus)) return requestStatus;
  if (FAILED(winBioHresult)) return winBioHresult;
  return Accepted() ? S_OK : WINBIO_E_BAD_CAPTURE;
}

// Every size read from the answer is checked against the room left for it
// (a subtraction that cannot wrap), never by adding it to an offset: a
// 32-bit sum of a huge size and its offset wraps to a small number.
bool ParseCaptureAnswer(const Bytes& payload, std::size_t information, CaptureResult& result, std::string& error) {
  if (information < kHeaderSize || payload.size() < kHeaderSize) {
    error = "the capture answer holds " + std::to_string(information) + " bytes, less than its header";
    return false;
  }
  const std::uint8_t* p = payload.data();
  result.winBioHresult = static_cast<HRESULT>(platform::LoadLe32(p + cd::kWinBioHresult));
  result.sensorStatus = platform::LoadLe32(p + cd::kSensorStatus);
  result.rejectDetail = platform::LoadLe32(p + cd::kRejectDetail);
  const std::uint32_t birSize = platform::LoadLe32(p + cd::kBirSize);
  result.bir.clear();
  if (result.sensorStatus != WINBIO_SENSOR_ACCEPT || FAILED(result.winBioHresult)) return true;
  // An accepted capture must carry a whole record inside the answer.
  const std::size_t birRoom = std::min(information, payload.size()) - cd::kBir;
  if (birSize < bir::kStandardBlock + rec::kHeaderSize || birSize > birRoom) {
    error = "the accepted capture's record of " + std::to_string(birSize) + " bytes does not fit the " +
            std::to_string(information) + "-byte answer";
    return false;
  }
  const std::uint8_t* birBytes = p + cd::kBir;
  const std::uint32_t recordSize = platform::LoadLe32(birBytes + bir::kStandardBlockSize);
  const std::uint32_t recordOffset = platform::LoadLe32(birBytes + bir::kStandardBlockOffset);
  if (recordOffset != bir::kStandardBlock || recordSize > birSize - recordOffset) {
    error = "the record block (" + std::to_string(recordOffset) + ", " + std::to_string(recordSize) +
            ") lies outside the WINBIO_BIR";
    return false;
  }
  const std::uint8_t* record = birBytes + recordOffset;
  result.width = platform::LoadLe16(record + rec::kWidth);
  result.height = platform::LoadLe16(record + rec::kHeight);
  if (static_cast<std::uint64_t>(result.width) * static_cast<std::uint64_t>(result.height) + rec::kHeaderSize >
      recordSize) {
    error = "the record's image of " + std::to_string(result.width) + " x " + std::to_string(result.height) +
            " does not fit its " + std::to_string(recordSize) + " bytes";
    return false;
  }
  result.bir.assign(birBytes, birBytes + birSize);
  return true;
}

HRESULT SensorUnit::Open(umdf::UmdfHost& host, std::unique_ptr<SensorUnit>& unit, std::string& error) {
  std::unique_ptr<umdf::DeviceHandle> handle;
  // The service is the one client the host always trusts with vendor requests.
  const HRESULT hr = host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle, umdf::ClientIdentity::Service());
  if (FAILED(hr)) {
    error = "no biometric device interface (" + host.LastError() + ")";
    return hr;
  }
  unit.reset(new SensorUnit());
  unit->owned_ = std::move(handle);
  unit->handle_ = unit->owned_.get();
  return S_OK;
}

HRESULT SensorUnit::QueryAttributes(WINBIO_SENSOR_ATTRIBUTES& attributes, std::string& error) {
  const umdf::IoResult r = handle_->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, sizeof attributes);
  if (FAILED(r.status)) {
    error = "the attribute request failed (" + Hex(r.status) + ")";
    return r.status;
  }
  if (r.information < sizeof attributes) {
    error = "the attribute answer holds " + std::to_string(r.information) + " bytes";
    return E_UNEXPECTED;
  }
  std::memcpy(&attributes, r.output.data(), sizeof attributes);
  if (FAILED(attributes.WinBioHresult)) {
    error = "the sensor refused its attributes (" + Hex(attributes.WinBioHresult) + ")";
    return attributes.WinBioHresult;
  }
  return S_OK;
}

HRESULT SensorUnit::QueryStatus(WINBIO_SENSOR_STATUS& status, std::string& error) {
  WINBIO_DIAGNOSTICS answer{};
  const umdf::IoResult r = handle_->Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, sizeof answer);
  if (FAILED(r.status) || r.information < sizeof answer) {
    error = "the status request failed (" + Hex(r.status) + ")";
    return FAILED(r.status) ? r.status : E_UNEXPECTED;
  }
  std::memcpy(&answer, r.output.data(), sizeof answer);
  status = answer.SensorStatus;
  return answer.WinBioHresult;
}

HRESULT SensorUnit::Capture(WINBIO_BIR_PURPOSE purpose, std::chrono::milliseconds timeout, CaptureResult& result,
                            std::string& error) {
  result = CaptureResult{};
  const WINBIO_CAPTURE_PARAMETERS parameters = ParametersFor(purpose);
  std::vector<std::uint8_t> input(sizeof parameters);
  std::memcpy(input.data(), &parameters, sizeof parameters);

  // The size first: a buffer too small for the answer receives the size.
  const umdf::IoResult size = handle_->Control(IOCTL_BIOMETRIC_CAPTURE_DATA, input, sizeof(DWORD));
  if (FAILED(size.status) || size.information != sizeof(DWORD)) {
    error = "the capture size request failed (" + Hex(size.status) + ")";
    result.requestStatus = FAILED(size.status) ? size.status : E_UNEXPECTED;
    return result.requestStatus;
  }
  result.bufferSize = platform::LoadLe32(size.output.data() + cd::kPayloadSize);
  if (result.bufferSize < kHeaderSize || result.bufferSize > kLargestCapture) {
    error = "the driver asked for an implausible " + std::to_string(result.bufferSize) + "-byte capture buffer";
    result.requestStatus = E_UNEXPECTED;
    return result.requestStatus;
  }

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<umdf::PendingIo> io;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
      cancelled_ = false;
      error = "cancelled";
      result.requestStatus = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
      return result.requestStatus;
    }
    io = handle_->Submit(IOCTL_BIOMETRIC_CAPTURE_DATA, input, result.bufferSize);
    current_ = io;
  }
  // Waits in real time: the service's time limit is the user's, not the device's.
  const auto deadline = start + timeout;
  while (!io->Done()) {
    if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline && !result.timedOut) {
      result.timedOut = true;
      io->Cancel();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  umdf::IoResult answer = io->Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.reset();
    cancelled_ = false;
  }
  result.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.requestStatus = answer.status;
  result.payload = std::move(answer.output);
  if (FAILED(result.requestStatus)) {
    if (result.timedOut) {
      error = "no finger within the time limit";
    } else if (result.requestStatus == HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)) {
      error = "the capture was cancelled";
    } else {
      error = "the capture request ended with " + Hex(result.requestStatus);
    }
    if (answer.information >= kHeaderSize && result.payload.size() >= kHeaderSize) {
      result.winBioHresult = static_cast<HRESULT>(platform::LoadLe32(result.payload.data() + cd::kWinBioHresult));
    }
    return result.requestStatus;
  }
  if (!ParseCaptureAnswer(result.payload, answer.information, result, error)) {
    result.requestStatus = E_UNEXPECTED;
    return result.requestStatus;
  }
  if (!result.Accepted() && handle_->DeviceGone()) {
    // The driver reports the failed transfers its own way; the reason is the device leaving.
    error = "the sensor was unplugged during the capture";
    result.requestStatus = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    return result.requestStatus;
  }
  const HRESULT outcome = result.Outcome();
  if (FAILED(outcome)) {
    error = "the sensor refused the capture (" + Hex(result.winBioHresult) + ", status " +
            std::to_string(result.sensorStatus) + ", reject detail " + Hex(static_cast<HRESULT>(result.rejectDetail)) +
            ")";
  }
  return outcome;
}

void SensorUnit::Cancel() {
  std::shared_ptr<umdf::PendingIo> io;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    io = current_;
    if (!io) cancelled_ = true;  // between the size request and the capture
  }
  if (io) io->Cancel();
}

SampleSource SensorUnit::Samples(WINBIO_BIR_PURPOSE purpose, std::size_t count, std::chrono::milliseconds timeout,
                                 std::function<void(std::size_t, const CaptureResult&)> onCapture) {
  auto taken = std::make_shared<std::size_t>(0);
  return [this, purpose, count, timeout, onCapture, taken](Bytes& sample) -> HRESULT {
    if (*taken >= count) return S_FALSE;
    const std::size_t index = (*taken)++;
    HRESULT hr = E_FAIL;
    // A capture the sensor refused (poor quality) is asked for again, as the
    // service asks the user to touch again; cancellation and failures end it.
    for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
      CaptureResult result;
      std::string error;
      hr = Capture(purpose, timeout, result, error);
      if (onCapture) onCapture(index, result);
      if (SUCCEEDED(hr)) {
        sample = std::move(result.bir);
        return S_OK;
      }
      if (FAILED(result.requestStatus) || hr != WINBIO_E_BAD_CAPTURE) break;
    }
    return hr;
  };
}

}  // namespace host
