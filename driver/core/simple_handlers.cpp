// Handlers that answer at once: attributes, reset, calibration, sensor status
// and the requests the driver does not support.
#include <cstring>
#include <string_view>

#include "driver/core/biometric_device.h"
#include "driver/core/firmware_version.h"
#include "driver/core/request_params.h"
#include "driver/diag/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace driver {

namespace {

constexpr char16_t kManufacturerName[] = u"Quorvex ID Inc.";
constexpr char16_t kDefaultModelName[] = u"Veltrix";
constexpr char16_t kDefaultSerialNumber[] = u"000-000-000";

// Stores a sensor's 8-bit text into a UTF-16 field (whole text plus its
// terminator, cut to the field).
void StoreText(WCHAR (&field)[WINBIO_MAX_STRING_LEN], const DeviceText& text) {
  const std::size_t length = strnlen(text.data(), text.size() - 1);
  platform::CopyUtf16(field, WINBIO_MAX_STRING_LEN, platform::Utf8ToUtf16(std::string_view(text.data(), length)));
}

void StoreText(WCHAR (&field)[WINBIO_MAX_STRING_LEN], std::u16string_view text) {
  platform::CopyUtf16(field, WINBIO_MAX_STRING_LEN, text);
}

}  // namespace

void CBiometricDevice::OnGetAttributes(IWDFIoRequest* request) {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  const IoRequestParams params = GetIoRequestParams(request);
  constexpr std::uint32_t kNeeded = sizeof(WINBIO_SENSOR_ATTRIBUTES);
  const auto kind = NegotiateOutputSize(request, params, kNeeded, [&](SizeNegotiation k) {
    if (k == SizeNegotiation::kInvalid) {
      WriteLog("[%s(%d)] failed (buffer NULL or too small to return size information, outputBufferSize=%d)\n",
               "OnGetAttributes", __LINE__, static_cast<int>(params.outputSize));
    } else {
      WriteLog("[%s(%d)] failed (return size necessary in PayloadSize - 0x%x)\n", "OnGetAttributes", __LINE__, kNeeded);
    }
  });
  if (kind != SizeNegotiation::kFull) return;

  SensorDevice* sensor = m_pDevice.get();
  if (sensor != nullptr) {
    sensor->ClearRxBuffer();
    Sleep(10);
  }

  WINBIO_SENSOR_ATTRIBUTES a{};
  a.PayloadSize = kNeeded;
  a.WinBioHresult = S_OK;
  a.WinBioVersion.MajorVersion = 1;
  a.WinBioVersion.MinorVersion = 0;
  a.SensorType = WINBIO_TYPE_FINGERPRINT;
  a.SensorSubType = WINBIO_FP_SENSOR_SUBTYPE_TOUCH;
  a.Capabilities = WINBIO_CAPABILITY_SENSOR;
  StoreText(a.ManufacturerName, kManufacturerName);
  a.SupportedFormatEntries = 1;
  a.SupportedFormat[0].Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  a.SupportedFormat[0].Type = WINBIO_ANSI_381_FORMAT_TYPE;
  StoreText(a.ModelName, kDefaultModelName);
  StoreText(a.SerialNumber, kDefaultSerialNumber);

  if (sensor != nullptr) {
    sensor->LoadDeviceInfo();

    DeviceText text{};
    if (sensor->GetDeviceName(text) != 0) {
      text.back() = '\0';
      WriteLog("[%s(%d)]name=%s\n", __func__, __LINE__, text.data());
      StoreText(a.ModelName, text);
    } else {
      WriteLog("[%s(%d)]name=DEFAULT_NAME\n", __func__, __LINE__);
    }

    text.fill('\0');
    if (sensor->GetSerialNumber(text) != 0) {
      text.back() = '\0';
      WriteLog("[%s(%d)]serial=%s\n", __func__, __LINE__, text.data());
      StoreText(a.SerialNumber, text);
    } else {
      WriteLog("[%s(%d)]serial=DEFAULT_SERIAL\n", __func__, __LINE__);
    }

    text.fill('\0');
    if (sensor->GetFirmwareVersion(text) != 0) {
      text.back() = '\0';
      const FirmwareVersionNumbers v = ParseFirmwareVersion(std::string_view(text.data()));
      a.FirmwareVersion.MajorVersion = v.major;
      a.FirmwareVersion.MinorVersion = v.minor;
    } else {
      WriteLog("[%s(%d)]version=DEFAULT_VERSION\n", __func__, __LINE__);
    }
  }

  WriteLog("[%s(%d)]done (payload size = %u)\n", __func__, __LINE__, a.PayloadSize);
  CompleteWithAnswer(request, params, &a, sizeof a);
}

void CBiometricDevice::OnReset(IWDFIoRequest* request) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const IoRequestParams params = GetIoRequestParams(request);
  constexpr std::uint32_t kNeeded = sizeof(WINBIO_BLANK_PAYLOAD);
  const auto kind = NegotiateOutputSize(request, params, kNeeded, [&](SizeNegotiation k) {
    if (k == SizeNegotiation::kInvalid) {
      WriteLog(
          "[%s(%d)] GetIoRequestParams failed (Output buffer NULL or too small to return size "
          "information)\n",
          "OnReset", __LINE__);
    } else {
      WriteLog(
          "[%s(%d)] GetIoRequestParams failed (Buffer too small - return size necessary in PayloadSize - "
          "0x%x)\n",
          "OnReset", __LINE__, kNeeded);
    }
  });
  if (kind != SizeNegotiation::kFull) return;

  WriteLog("[%s(%d)] calceling pending requests\n", __func__, __LINE__);
  CompletePendingRequest(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);

  WINBIO_BLANK_PAYLOAD answer{};
  answer.PayloadSize = kNeeded;
  answer.WinBioHresult = S_OK;
  CompleteWithAnswer(request, params, &answer, sizeof answer);
}

void CBiometricDevice::OnCalibrate(IWDFIoRequest* request) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const IoRequestParams params = GetIoRequestParams(request);
  constexpr std::uint32_t kNeeded = sizeof(WINBIO_CALIBRATION_INFO);
  const auto kind = NegotiateOutputSize(request, params, kNeeded, [&](SizeNegotiation k) {
    if (k == SizeNegotiation::kInvalid) {
      WriteLog(
          "OnCalibrate GetIoRequestParams failed(Output buffer NULL or too small to return size "
          "information)\n");
    } else {
      WriteLog(
          "OnCalibrate GetIoRequestParams failed(Buffer too small - return size necessary in PayloadSize "
          "- 0x%x)\n",
          kNeeded);
    }
  });
  if (kind != SizeNegotiation::kFull) return;

  WINBIO_CALIBRATION_INFO answer{};
  answer.PayloadSize = kNeeded;
  answer.WinBioHresult = S_OK;
  answer.CalibrationData.Size = 0;
  CompleteWithAnswer(request, params, &answer, sizeof answer);
}

void CBiometricDevice::OnGetSensorStatus(IWDFIoRequest* request) {
  WriteLog("[%s(%d)](%X) IN (m_CurrentSensorStatus=%d)\n", __func__, __LINE__, LogAddress(this),
           static_cast<int>(m_CurrentSensorStatus.load()));
  const IoRequestParams params = GetIoRequestParams(request);
  constexpr std::uint32_t kNeeded = sizeof(WINBIO_DIAGNOSTICS);
  const auto kind = NegotiateOutputSize(request, params, kNeeded, [&](SizeNegotiation k) {
    if (k == SizeNegotiation::kInvalid) {
      WriteLog(
          "[%s(%d)](%X) GetIoRequestParams failed (Output buffer NULL or too small to return size "
          "information)\n",
          "OnGetSensorStatus", __LINE__, LogAddress(this));
    } else {
      WriteLog(
          "[%s(%d)](%X) GetIoRequestParams failed (Buffer too small - return size necessary in "
          "PayloadSize - 0x%x)\n",
          "OnGetSensorStatus", __LINE__, LogAddress(this), kNeeded);
    }
  });
  if (kind != SizeNegotiation::kFull) return;

  // A running capture is waited for, so the answer reflects its end.
  WaitWhileBusy(__func__);

  WINBIO_DIAGNOSTICS answer{};
  answer.PayloadSize = kNeeded;
  answer.WinBioHresult = S_OK;
  answer.SensorStatus = m_CurrentSensorStatus.load();
  answer.VendorDiagnostics.Size = 0;
  CompleteWithAnswer(request, params, &answer, sizeof answer);
  WriteLog("[%s(%d)](%X) DONE\n", __func__, __LINE__, LogAddress(this));
}

void CBiometricDevice::OnUpdateFirmware(IWDFIoRequest* request) {
  WriteLog("[OnUpdateFirmware]\n");
  request->Complete(E_NOTIMPL);
}

void CBiometricDevice::OnGetSupportedAlgorithms(IWDFIoRequest* request) {
  WriteLog("[OnGetSupportedAlgorithms]\n");
  request->Complete(E_NOTIMPL);
}

void CBiometricDevice::OnGetIndicator(IWDFIoRequest* request) {
  WriteLog("[OnGetIndicator]\n");
  request->Complete(E_NOTIMPL);
}

void CBiometricDevice::OnSetIndicator(IWDFIoRequest* request) {
  WriteLog("[OnSetIndicator]\n");
  request->Complete(E_NOTIMPL);
}

}  // namespace driver
