// The sensor side of a biometric unit, as the biometric service drives a
// sensor driver: open its device interface, ask for attributes and status,
// negotiate the capture buffer, send the capture request (cancelable from
// another thread), check the outcome in the capture header and take the
// WINBIO_BIR out of it for the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/service/service_pipeline.h"
#include "host/umdf/umdf_host.h"
#include "platform/winbio_types.h"

namespace host {

struct CaptureResult {
  HRESULT requestStatus = S_OK;    // the request's own completion
  HRESULT winBioHresult = E_FAIL;  // the outcome the driver wrote
  WINBIO_SENSOR_STATUS sensorStatus = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  std::uint32_t bufferSize = 0;  // the negotiated output size
  Bytes payload;                 // the output buffer as the driver filled it
  Bytes bir;                     // the WINBIO_BIR (empty unless accepted)
  int width = 0, height = 0;     // of the image in the record
  double milliseconds = 0;       // from sending the request to its completion
  bool timedOut = false;         // cancelled by the unit after its time limit

  // The capture is usable for the engine.
  bool Accepted() const {
    return requestStatus == S_OK && winBioHresult == S_OK && sensorStatus == WINBIO_SENSOR_ACCEPT && !bir.empty();
  }
  // What the service reports for the capture: the request's failure, or the WinBio one.
  HRESULT Outcome() const;
};

class SensorUnit {
 public:
  // Opens the biometric device interface of the host's devices.
  static HRESULT Open(umdf::UmdfHost& host, std::unique_ptr<SensorUnit>& unit, std::string& error);
  // Uses a handle opened elsewhere (not owned).
  explicit SensorUnit(umdf::DeviceHandle& handle) : handle_(&handle) {}
  SensorUnit(const SensorUnit&) = delete;
  SensorUnit& operator=(const SensorUnit&) = delete;

  HRESULT QueryAttributes(WINBIO_SENSOR_ATTRIBUTES& attributes, std::string& error);
  HRESULT QueryStatus(WINBIO_SENSOR_STATUS& status, std::string& error);

  // One capture: asks for the buffer size, then captures. A capture still
  // under way after timeout (zero: none) is cancelled. Returns the outcome
  // (CaptureResult::Outcome); result holds the details.
  HRESULT Capture(WINBIO_BIR_PURPOSE purpose, std::chrono::milliseconds timeout, CaptureResult& result,
                  std::string& error);
  // Cancels the capture under way, if any; callable from any thread (and
  // from a signal-watching thread).
  void Cancel();

  // Captures as an engine sample source: every accepted capture is a sample;
  // a capture refused for its quality is tried again (three attempts per
  // sample), other failures end the source with their outcome; every
  // attempt is reported through onCapture; after `count` samples it
  // yields S_FALSE.
  SampleSource Samples(WINBIO_BIR_PURPOSE purpose, std::size_t count, std::chrono::milliseconds timeout,
                       std::function<void(std::size_t index, const CaptureResult&)> onCapture);

 private:
  SensorUnit() = default;
  std::unique_ptr<umdf::DeviceHandle> owned_;
  umdf::DeviceHandle* handle_ = nullptr;
  std::mutex mutex_;
  std::shared_ptr<umdf::PendingIo> current_;
  bool cancelled_ = false;
};

// Reads a capture answer the way the service does. False with a reason when
// the answer is shorter than its header or its record size is inconsistent.
bool ParseCaptureAnswer(const Bytes& payload, std::size_t information, CaptureResult& result, std::string& error);

}  // namespace host
