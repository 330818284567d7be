// The capture load thread: while an image is taken and processed it keeps one
// processor busy, so that the processor does not drop into a slow power state
// in the middle of the capture. Created suspended for every capture, resumed
// once a finger was sensed, suspended again after processing and stopped at
// the end of the capture thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/threads.h"

namespace driver {

class CaptureLoadThread {
 public:
  // The thread runs rounds while capturing is nonzero; it starts suspended.
  explicit CaptureLoadThread(const std::atomic<std::int32_t>& capturing);
  // Stops the thread: the caller has cleared the capturing flag; a suspended
  // thread is released so that it can free its table and end.
  ~CaptureLoadThread();
  CaptureLoadThread(const CaptureLoadThread&) = delete;
  CaptureLoadThread& operator=(const CaptureLoadThread&) = delete;

  void Resume();
  void Suspend();

  // Processor time all load threads of the process have used, in
  // microseconds (measurement of the capture's cost).
  static std::uint64_t TotalCpuMicroseconds();

 private:
  std::unique_ptr<platform::WorkerThread> thread_;
  bool running_ = false;
};

}  // namespace driver
