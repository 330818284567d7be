#pragma once
// The driver's software-tracing provider: registered for the life of the
// process, switched on and off by a trace session through its enable
// callback, and carrying three error messages of the I/O queue creation. The
// message texts live in the trace format description, not in the driver; a
// message is identified by its message GUID and number only.
//
// On this platform trace messages are handed to a process-wide sink (tests
// install one); without a sink an enabled message is counted and dropped.

#include <cstdint>
#include <functional>

#include "platform/guid.h"
#include "platform/win_types.h"

namespace driver {

// {0D51A335-B529-4EFE-B3DA-CA031D072D16}
constexpr GUID kTraceControlGuid = {0x0D51A335, 0xB529, 0x4EFE, {0xB3, 0xDA, 0xCA, 0x03, 0x1D, 0x07, 0x2D, 0x16}};
// {1E30FBF5-E764-37B1-961E-E7D1C668D243}
constexpr GUID kTraceMessageGuid = {0x1E30FBF5, 0xE764, 0x37B1, {0x96, 0x1E, 0xE7, 0xD1, 0xC6, 0x68, 0xD2, 0x43}};
constexpr const char* kTraceProviderName = "Quorvex\\UMDF\\Biometric Driver V1.0";

// Request codes of the enable callback.
constexpr ULONG WMI_ENABLE_EVENTS = 4;
constexpr ULONG WMI_DISABLE_EVENTS = 5;

// Trace levels.
constexpr UCHAR TRACE_LEVEL_NONE = 0;
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Message flags: what accompanies a message.
constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x01;
constexpr ULONG TRACE_MESSAGE_GUID = 0x02;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x04;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x08;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;

// The enable flag bit that carries the queue errors, and the flags they are sent with.
constexpr ULONG kTraceFlagQueue = 0x08;
constexpr ULONG kTraceMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
static_assert(kTraceMessageFlags == 0x2B);

// The queue creation errors (message numbers of kTraceMessageGuid).
enum class QueueTrace : USHORT {
  NoFrameworkDevice = 10,
  NoDeviceObject = 11,
  QueueCreationFailed = 12,
};

// What a trace session asks of the provider (logger handle, level and flags
// of an enable request).
struct TraceEnableRequest {
  std::uint64_t loggerHandle = 0;
  UCHAR level = 0;
  ULONG flags = 0;
};

// One delivered message.
struct TraceRecord {
  std::uint64_t loggerHandle;
  ULONG messageFlags;
  GUID messageGuid;
  USHORT messageNumber;
  ULONG sequence;           // process-wide, from 1
  std::uint64_t timestamp;  // system time, 100-ns units since 1601
  ULONG threadId;           // system information: the sending thread
};

// Process attach / detach. The module registers itself when it is loaded and
// unregisters when it is unloaded (a static registration object in this
// library), so callers need not; registering twice or unregistering when not
// registered does nothing.
void RegisterTraceProvider();
void UnregisterTraceProvider();
bool IsTraceProviderRegistered();

// The enable callback: an enable request records logger handle, level and
// flags; a disable request clears them; any other request code is answered
// with ERROR_INVALID_PARAMETER and changes nothing. Returns ERROR_SUCCESS
// otherwise.
ULONG TraceEnableCallback(ULONG requestCode, const TraceEnableRequest& request);

// Current session settings (all zero while disabled).
TraceEnableRequest CurrentTraceSettings();

// Sends one queue error when the provider is registered and a session has
// enabled kTraceFlagQueue at level TRACE_LEVEL_ERROR or higher.
void TraceQueueError(QueueTrace message);

// Receives every delivered message (empty function: none). Returns the previous sink.
using TraceSink = std::function<void(const TraceRecord&)>;
TraceSink SetTraceSink(TraceSink sink);

}  // namespace driver
