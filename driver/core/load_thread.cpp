#include "driver/core/load_thread.h"

#include <time.h>

#include <vector>

#include "platform/clock.h"

namespace driver {

namespace {

constexpr std::size_t kTableSize = 65536;
constexpr int kReadsPerRound = 1000;

std::atomic<std::uint64_t> g_cpuMicros{0};

std::uint64_t ThreadCpuMicros() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// A small generator of the thread's own: the C library's shared generator
// would be touched by two threads at once.
struct Lcg {
  std::uint32_t state;
  std::uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return state >> 1;
  }
};

DWORD Spin(const std::atomic<std::int32_t>& capturing) {
  const std::uint64_t cpuStart = ThreadCpuMicros();
  Lcg random{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&capturing))};
  std::vector<std::uint32_t> table(kTableSize);
  for (auto& value : table) value = random.Next();
  volatile std::uint32_t sink = 0;
  while (capturing.load(std::memory_order_relaxed) != 0) {
    std::uint32_t accumulator = 0;
    for (int i = 0; i < kReadsPerRound; ++i) accumulator *= table[random.Next() & 0xFFFF];
    sink = accumulator;
    Sleep(0);
    platform::WorkerThread::Checkpoint();
  }
  (void)sink;
  g_cpuMicros += ThreadCpuMicros() - cpuStart;
  return 0;
}

}  // namespace

CaptureLoadThread::CaptureLoadThread(const std::atomic<std::int32_t>& capturing)
    : thread_(std::make_unique<platform::WorkerThread>([&capturing] { return Spin(capturing); },
                                                       platform::WorkerThread::Start::Suspended)) {}

CaptureLoadThread::~CaptureLoadThread() {
  thread_.reset();
}

void CaptureLoadThread::Resume() {
  if (running_) return;
  running_ = true;
  thread_->Resume();
}

void CaptureLoadThread::Suspend() {
  if (!running_) return;
  running_ = false;
  thread_->Suspend();
}

std::uint64_t CaptureLoadThread::TotalCpuMicroseconds() {
  return g_cpuMicros.load();
}

}  // namespace driver
