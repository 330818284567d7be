#include "platform/threads.h"

#include "platform/clock.h"

namespace platform {

// ---------------------------------------------------------------- Event
std::shared_ptr<Event> Event::Create(Reset mode, bool initiallySet) {
  return std::make_shared<Event>(mode, initiallySet);
}

Event::Event(Reset mode, bool initiallySet) : manual_(mode == Reset::Manual), signalled_(initiallySet) {}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

DWORD Event::Wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool ok = CurrentClock().WaitFor(cv_, lock, timeoutMs, [this] { return signalled_; });
  if (!ok) return WAIT_TIMEOUT;
  if (!manual_) signalled_ = false;
  return WAIT_OBJECT_0;
}

// ---------------------------------------------------------------- WorkerThread
struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  DWORD suspendCount = 0;
  bool abandoned = false;  // destroyed before it ever ran
  bool started = false;
  bool finished = false;
  DWORD exitCode = 0;
};

namespace {
thread_local WorkerThread::State* t_current = nullptr;
}

WorkerThread::WorkerThread(Body body, Start start) : state_(std::make_shared<State>()) {
  state_->suspendCount = start == Start::Suspended ? 1 : 0;
  thread_ = std::thread([state = state_, body = std::move(body)] {
    t_current = state.get();
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->cv.wait(lock, [&] { return state->suspendCount == 0 || state->abandoned; });
      if (state->abandoned) {
        state->finished = true;
        state->cv.notify_all();
        return;
      }
      state->started = true;
    }
    const DWORD code = body();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->exitCode = code;
      state->finished = true;
    }
    state->cv.notify_all();
  });
}

WorkerThread::~WorkerThread() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->started) state_->abandoned = true;
    state_->suspendCount = 0;
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A body that destroys its own worker cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

DWORD WorkerThread::Suspend() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->suspendCount++;
}

DWORD WorkerThread::Resume() {
  DWORD previous = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    previous = state_->suspendCount;
    if (state_->suspendCount > 0) --state_->suspendCount;
  }
  state_->cv.notify_all();
  return previous;
}

void WorkerThread::Checkpoint() {
  State* state = t_current;
  if (state == nullptr) return;
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [state] { return state->suspendCount == 0; });
}

DWORD WorkerThread::Wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const bool done = CurrentClock().WaitFor(state_->cv, lock, timeoutMs, [this] { return state_->finished; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void WorkerThread::Join() {
  Wait(INFINITE);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkerThread::IsRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->started && !state_->finished;
}

bool WorkerThread::HasFinished() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished;
}

DWORD WorkerThread::ExitCode() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exitCode;
}

}  // namespace platform
