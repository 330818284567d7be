// Capture control of the packet family: the sensor detects the finger and
// takes the image itself (auto-capture); the driver starts it, watches the
// finger and the capture state, reads the finished image and refuses blank
// images.
#include "driver/diag/log.h"
#include "driver/sensor/packet_sensor_device.h"
#include "platform/clock.h"

namespace driver {

namespace {

constexpr DWORD kNotReadyRetryMs = 50;
constexpr DWORD kTouchSettleMs = 100;
constexpr int kStateIntervalFactor = 3;
constexpr std::uint8_t kImageReady = 1;
constexpr std::int32_t kBlankImageError = -3;

float MeanGrey(const GrayImage& image) {
  if (image.size() == 0) return 0.0f;
  std::uint64_t sum = 0;
  const std::uint8_t* p = image.data();
  for (std::size_t i = 0; i < image.size(); ++i) sum += p[i];
  return static_cast<float>(static_cast<double>(sum) / static_cast<double>(image.size()));
}

}  // namespace

std::int32_t PacketSensorDevice::StopCapture() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  Packet reply{};
  std::uint32_t replyLength = 0;
  const std::int32_t r =
      SendCommand(CMD_STOP_CAPTURE.Header(), nullptr, 0, &reply, &replyLength, CMD_STOP_CAPTURE.timeoutMs);
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return r;
}

std::int32_t PacketSensorDevice::StartCapture() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const std::int32_t interval = GetPollingFreq() * kStateIntervalFactor;
  WriteLog("[%s(%d)] setted interval (interval=%d)\n", __func__, __LINE__, interval);

  for (int attempt = 1;; ++attempt) {
    const std::int32_t r =
        SendCommand(CMD_START_CAPTURE.Header(), nullptr, 0, nullptr, nullptr, CMD_START_CAPTURE.timeoutMs);
    if (r == 0) break;
    if (r != kSensorNotReady) {
      WriteLog("[%s(%d)]Failed to send a command(nRetVal=%d)\n", __func__, __LINE__, r);
      return 0;
    }
    const std::int32_t stopped = StopCapture();
    if (stopped != 0) {
      WriteLog("[%s(%d)]Failed to send a command(nRetVal=%d)\n", __func__, __LINE__, stopped);
      return 0;
    }
    WriteLog("[%s(%d)]Device is not ready to capture\n", __func__, __LINE__);
    if (attempt >= kStartAttempts) {
      WriteLog("[%s(%d)]Failed to start capture(nRetVal=%d)\n", __func__, __LINE__, 0);
      return 0;
    }
    Sleep(kNotReadyRetryMs);
  }

  // Stops the sensor's capture and gives up, logging a failing stop.
  auto abort = [&](const char* why) -> std::int32_t {
    const std::int32_t stopped = StopCapture();
    if (stopped != 0) {
      WriteLog("[%s(%d)]Failed to send a command(nRetVal=%d)\n", "StartCapture", __LINE__, stopped);
    } else {
      WriteLog("[%s(%d)]%s\n", "StartCapture", __LINE__, why);
    }
    return 0;
  };

  int absent = 0;
  for (int polls = 0;; ++polls) {
    WriteLog("[%s(%d)]nDetectFingerOnCnt=%d\n", __func__, __LINE__, absent);
    if (IsCancelled()) return 0;
    if (IsTouchOn() != 0) {
      absent = 0;
    } else if (absent + 1 >= kAbsentReadingsBeforeAbort) {
      return abort("Abort auto-capture");
    } else {
      ++absent;
    }
    Sleep(kTouchSettleMs);
    Packet reply{};
    std::uint32_t replyLength = 0;
    const std::int32_t r =
        SendCommand(CMD_GET_CAPTURE_STATE.Header(), nullptr, 0, &reply, &replyLength, CMD_GET_CAPTURE_STATE.timeoutMs);
    if (r != 0) {
      WriteLog("[%s(%d)]Failed to send a command(nRetVal=%d)\n", __func__, __LINE__, r);
      return 0;
    }
    WriteLog("[%s(%d)]nUpdateState=%d\n", __func__, __LINE__, reply[kReplyValueOffset]);
    if (reply[kReplyValueOffset] == kImageReady) {
      WriteLog("[%s(%d)]\n", __func__, __LINE__);
      WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
      return 1;
    }
    WriteLog("[%s(%d)]nCaptureTimeCnt=%d\n", __func__, __LINE__, polls);
    if (polls + 1 >= kStatePollsBeforeAbort) return abort("Abort auto-capture");
    Sleep(static_cast<DWORD>(interval));
  }
}

std::int32_t PacketSensorDevice::CaptureValidFinger() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  image_.Fill(255);
  if (StartCapture() == 0) {
    WriteLog("[%s(%d)]Failed to start caputre(err=%d)\n", __func__, __LINE__, 0);
    return 0;
  }
  // A sensor that only ever delivers blank images would hold the capture
  // for ever: after this many blank reads the capture fails.
  for (int blankReads = 0;; ++blankReads) {
    if (blankReads >= kMaxBlankReads) {
      WriteLog("[%s(%d)]Failed to read a image(err=%d)\n", __func__, __LINE__, kBlankImageError);
      return 0;
    }
    const std::int32_t read = ReadImage(image_);
    if (IsCancelled()) {
      WriteLog("[%s(%d)] - %s\n", __func__, __LINE__, "false");
      return 0;
    }
    if (read != 0) {
      WriteLog("[%s(%d)]Failed to read a image(err=%d)\n", __func__, __LINE__, read);
      return 0;
    }
    const std::int32_t stopped = StopCapture();
    if (stopped != 0) {
      WriteLog("[%s(%d)]Failed to send a command(nRetVal=%d)\n", __func__, __LINE__, stopped);
      return 0;
    }
    if (MeanGrey(image_) >= kBlankMean) continue;  // blank: read again
    const std::int32_t result = IsCancelled() ? 0 : 1;
    WriteLog("[%s(%d)] - %s\n", __func__, __LINE__, result != 0 ? "true" : "false");
    return result;
  }
}

}  // namespace driver
