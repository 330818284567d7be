// One parallel-for for the commands that spread work over the cores (eval, synth).
#pragma once

#include <cstddef>
#include <functional>

namespace fpctl {

// All cores, but no more threads than items (at least one).
unsigned DefaultThreads(std::size_t count);

// Runs job(worker, index) for every index in [0, count) on `threads` threads, the calling
// thread being worker 0. A job that returns false stops the handing out of further indices
// (ParallelFor then returns false). An exception thrown by a job does the same and is
// rethrown here once every worker has stopped, so that it reaches the command's caller
// instead of ending the process.
bool ParallelFor(std::size_t count, unsigned threads, const std::function<bool(unsigned, std::size_t)>& job);

}  // namespace fpctl
