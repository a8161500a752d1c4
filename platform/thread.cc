#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/cancel_word.h"
#include "platform/paths.h"

namespace platform {

namespace {

// A terminated thread ends at its next wait or sleep; one that does not end
// within this time has cancellation disabled or is stuck in the kernel.
constexpr std::uint32_t kTerminateWaitMs = 5000;

constexpr int kLowestPriority = -15;  // THREAD_PRIORITY_IDLE
constexpr int kHighestPriority = 15;  // THREAD_PRIORITY_TIME_CRITICAL

// The nice value of the process: that of its main thread, whose id is the pid.
int ProcessNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return (nice == -1 && errno != 0) ? 0 : nice;
}

int NiceFor(int priority) {
  int nice = ProcessNice() - priority;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  return nice;
}

std::atomic<std::uint64_t> g_priority_requests{0};

// On Linux PRIO_PROCESS with a thread id acts on that one thread.
bool ApplyPriority(std::uint32_t tid, int priority) {
  g_priority_requests.fetch_add(1, std::memory_order_relaxed);
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(priority)) == 0;
}

bool ReadPriority(std::uint32_t tid, int* priority) {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return false;
  *priority = ProcessNice() - nice;
  return true;
}

}  // namespace

struct Thread::State {
  // Guards the fields below. While finished is false under it, the thread
  // has not left Main, so its kernel id and pthread_t are still its own.
  std::mutex mu;
  pthread_t handle{};
  bool joined = false;
  bool detached = false;
  bool finished = false;
  std::uint32_t exit_code = kStillActive;
  int priority = kThreadPriorityNormal;  // applied when the thread starts

  std::function<std::uint32_t()> fn;
  std::atomic<std::uint32_t> tid{0};
  std::atomic<std::uint32_t> cancel_word{0};
  std::unique_ptr<Event> ready;   // set once tid is known and the priority applied
  std::unique_ptr<Event> gate;    // set when the thread may run its function
  std::unique_ptr<Event> exited;  // manual-reset, set at the very end

  bool Running() const { return !joined && !detached; }
};

void* Thread::Main(void* arg) {
  auto* boot = static_cast<std::shared_ptr<State>*>(arg);
  std::shared_ptr<State> s = std::move(*boot);
  delete boot;

  // Runs on return and on cancellation alike (cancellation unwinds the stack).
  struct EndGuard {
    State* s;
    bool returned = false;
    std::uint32_t code = 0;
    ~EndGuard() {
      internal::SetCurrentCancelWord(nullptr);
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->finished = true;
        s->exit_code = returned ? code : kForcedExitCode;
      }
      s->exited->Set();
    }
  } end{s.get()};

  internal::SetCurrentCancelWord(&s->cancel_word);
  s->tid.store(::platform::ThreadId());
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // As when a thread is created on Windows, a refused priority does not stop it.
    ApplyPriority(s->tid.load(), s->priority);
  }
  s->ready->Set();
  if (s->gate->Wait() == 0) {
    end.code = s->fn();
    end.returned = true;
  }
  return nullptr;
}

std::shared_ptr<Thread::State> Thread::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

Thread::~Thread() {
  std::shared_ptr<State> s = Current();
  if (!s) return;
  bool finished = false;
  bool self = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->Running()) return;
    finished = s->finished;
    self = pthread_equal(s->handle, pthread_self()) != 0;
  }
  // A thread that has left its function is joined at once; one that still
  // runs, or that destroys its own object, goes on alone.
  if (finished && !self) {
    Join(kInfinite);
  } else {
    Detach();
  }
}

bool Thread::Start(std::function<std::uint32_t()> fn, bool suspended) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_) {
    std::lock_guard<std::mutex> state_lock(state_->mu);
    if (state_->Running()) return false;
  }
  if (!fn) return false;
  auto s = std::make_shared<State>();
  s->ready = Event::CreateUnnamed(true, false);
  s->gate = Event::CreateUnnamed(true, !suspended);
  s->exited = Event::CreateUnnamed(true, false);
  if (!s->ready || !s->gate || !s->exited) return false;
  s->fn = std::move(fn);
  s->priority = priority_;

  auto* boot = new std::shared_ptr<State>(s);
  if (pthread_create(&s->handle, nullptr, &Thread::Main, boot) != 0) {
    delete boot;
    return false;
  }
  state_ = s;
  // The caller may ask for the id or the priority right away.
  s->ready->Wait();
  return true;
}

bool Thread::Resume() {
  std::shared_ptr<State> s = Current();
  if (!s) return false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->Running()) return false;
  }
  return s->gate->Set();
}

bool Thread::IsStarted() const {
  std::shared_ptr<State> s = Current();
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->Running();
}

std::uint32_t Thread::ThreadId() const {
  std::shared_ptr<State> s = Current();
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->Running() ? s->tid.load() : 0;
}

bool Thread::SetPriority(int priority) {
  if (priority < kLowestPriority || priority > kHighestPriority) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (state_) {
    std::lock_guard<std::mutex> state_lock(state_->mu);
    if (state_->Running() && !state_->finished) {
      if (!ApplyPriority(state_->tid.load(), priority)) return false;
    }
  }
  priority_ = priority;
  return true;
}

int Thread::GetPriority() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_) {
    std::lock_guard<std::mutex> state_lock(state_->mu);
    int priority = 0;
    if (state_->Running() && !state_->finished && ReadPriority(state_->tid.load(), &priority)) {
      return priority;
    }
  }
  return priority_;
}

Event* Thread::ExitedEvent() const {
  std::shared_ptr<State> s = Current();
  return s ? s->exited.get() : nullptr;
}

bool Thread::Join(std::uint32_t timeout_ms) {
  std::shared_ptr<State> s = Current();
  if (!s) return true;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->joined) return true;
    // Waiting for oneself could only time out.
    if (pthread_equal(s->handle, pthread_self())) return false;
  }
  // The wait runs on the monotonic clock (pthread_timedjoin_np measures
  // against the wall clock, which may jump); once the event is set the
  // thread is about to return, and the join is short.
  if (s->exited->Wait(timeout_ms) != 0) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->joined && !s->detached) {
    pthread_join(s->handle, nullptr);
    s->joined = true;
  }
  return true;
}

bool Thread::Terminate() {
  std::shared_ptr<State> s = Current();
  if (!s) return true;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->joined) return true;
    // A detached thread's pthread_t may be gone; the calling thread cannot
    // wait for its own end.
    if (s->detached || pthread_equal(s->handle, pthread_self())) return false;
    if (!s->finished) pthread_cancel(s->handle);
  }
  // Wakes the thread if it sleeps in an Event wait, which then reaches a
  // cancellation point.
  internal::RaiseCancelWord(&s->cancel_word);
  return Join(kTerminateWaitMs);
}

std::uint32_t Thread::ExitCode() const {
  std::shared_ptr<State> s = Current();
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->exit_code;
}

void Thread::Detach() {
  std::shared_ptr<State> s = Current();
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->Running()) return;
  pthread_detach(s->handle);
  s->detached = true;
}

std::uint64_t PriorityRequestCount() { return g_priority_requests.load(std::memory_order_relaxed); }

void SleepMs(std::uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (internal::CancellableSleep(ms)) return;
  if (ms == kInfinite) {
    for (;;) pause();
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // clock_nanosleep is a cancellation point; an absolute end survives signals.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace platform
