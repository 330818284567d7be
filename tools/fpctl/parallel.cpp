/*
 * Workers draw indices from one shared atomic counter, so uneven jobs balance themselves, and a
 * shared stop flag ends the drawing while jobs already running finish.
 */
#include "tools/fpctl/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace fpctl {

unsigned DefaultThreads(std::size_t count) {
  // hardware_concurrency may return 0, hence the floor; 8 cores and 3 items give 3 threads.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(cores, count)));
}

bool ParallelFor(std::size_t count, unsigned threads, const std::function<bool(unsigned, std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto worker = [&](unsigned id) {
    for (std::size_t i = next++; i < count && !stop.load(); i = next++) {
      try {
        if (!job(id, i)) stop = true;
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned n = std::max(1u, threads);
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(worker, t);
  worker(0);
  // Joining comes first so that `failure` can be read without its lock and the captured locals
  // outlive the workers.
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return !stop.load();
}

}  // namespace fpctl
