#include "driver/diag/trace.h"

#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/hresult.h"

namespace driver {
namespace {

struct TraceState {
  std::mutex lock;
  bool registered = false;
  TraceEnableRequest session;  // zero while disabled
  ULONG sequence = 0;
  TraceSink sink;
};

TraceState& State() {
  static TraceState state;
  return state;
}

ULONG CurrentThreadNumber() {
  return static_cast<ULONG>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Lives from module load to module unload, like the registration a driver
// makes at process attach and removes at process detach.
struct ModuleRegistration {
  ModuleRegistration() { RegisterTraceProvider(); }
  ~ModuleRegistration() { UnregisterTraceProvider(); }
};
const ModuleRegistration g_moduleRegistration;

}  // namespace

void RegisterTraceProvider() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.registered = true;
}

void UnregisterTraceProvider() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.registered = false;
  s.session = TraceEnableRequest{};
}

bool IsTraceProviderRegistered() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.registered;
}

ULONG TraceEnableCallback(ULONG requestCode, const TraceEnableRequest& request) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  switch (requestCode) {
    case WMI_ENABLE_EVENTS:
      s.session = request;
      return ERROR_SUCCESS;
    case WMI_DISABLE_EVENTS:
      s.session = TraceEnableRequest{};
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

TraceEnableRequest CurrentTraceSettings() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.session;
}

void TraceQueueError(QueueTrace message) {
  TraceRecord record{};
  TraceSink sink;
  {
    TraceState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const bool enabled = s.registered && s.session.loggerHandle != 0 && (s.session.flags & kTraceFlagQueue) != 0 &&
                         s.session.level >= TRACE_LEVEL_ERROR;
    if (!enabled) return;
    record.loggerHandle = s.session.loggerHandle;
    record.messageFlags = kTraceMessageFlags;
    record.messageGuid = kTraceMessageGuid;
    record.messageNumber = static_cast<USHORT>(message);
    record.sequence = ++s.sequence;
    record.timestamp = platform::CurrentClock().SystemTime();
    record.threadId = CurrentThreadNumber();
    sink = s.sink;
  }
  // Delivered outside the lock so a sink may itself query the provider.
  if (sink) sink(record);
}

TraceSink SetTraceSink(TraceSink sink) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  TraceSink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

}  // namespace driver
