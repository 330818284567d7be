#include "host/umdf/worker_pool.h"

#include <algorithm>

namespace host::umdf {

namespace {
thread_local const WorkerPool* t_pool = nullptr;
}

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

WorkerPool::~WorkerPool() {
  Shutdown();
}

bool WorkerPool::Post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  work_.push_back(std::move(work));
  if (idle_ < work_.size() && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void WorkerPool::Loop() {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (work_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      --idle_;
      continue;
    }
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // its captures die outside the lock
    lock.lock();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool WorkerPool::OnPoolThread() const {
  return t_pool == this;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace host::umdf
