// The framework's threads: work items run on pooled threads, and a new thread is
// started whenever every existing one is busy, so a callback that blocks for a
// whole capture never holds up the others. Shutdown runs what is queued and joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host::umdf {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads = 256);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once shut down (the work is not run).
  bool Post(std::function<void()> work);
  // Finishes queued work, then joins every thread. Must not run on a pool thread.
  void Shutdown();
  bool OnPoolThread() const;
  std::size_t Threads() const;

 private:
  void Loop();

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace host::umdf
