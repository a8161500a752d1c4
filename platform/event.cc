#include "platform/event.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <new>

#include "platform/cancel_word.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace platform {

namespace {

// futex_waitv (Linux 5.16) has the same number on x86-64 and i386; older
// C library headers do not know it.
constexpr long kSysFutexWaitv = 449;
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr std::uint32_t kFutex2Private = FUTEX_PRIVATE_FLAG;

// One entry of the futex_waitv vector as the kernel reads it. The address
// travels in a 64-bit field, so the layout is the same on both targets.
struct FutexWaiter {
  std::uint64_t val;
  std::uint64_t uaddr;
  std::uint32_t flags;
  std::uint32_t reserved;
};
static_assert(sizeof(FutexWaiter) == 24);

struct KernelTimespec {
  std::int64_t tv_sec;
  std::int64_t tv_nsec;
};
static_assert(sizeof(KernelTimespec) == 16);

// The state word: bit 0 is the signal, the rest counts the waiters that are
// about to sleep or sleeping, so that Set knows whether to wake anybody.
constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kOneWaiter = 2;

// How soon a wait looks again at an event whose file was cut short and
// could not be opened afresh yet.
constexpr std::uint32_t kLostRetryMs = 10;

constexpr std::uint32_t kEventMagic = 0x56455443;  // "CTEV"
constexpr std::uint32_t kManualResetFlag = 1;

std::uint32_t* FutexAddress(std::atomic<std::uint32_t>* word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(word);
}

void FutexWake(std::atomic<std::uint32_t>* word, bool between_processes, int count) {
  syscall(SYS_futex, FutexAddress(word), between_processes ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

KernelTimespec Deadline(std::uint32_t timeout_ms) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  KernelTimespec d;
  d.tv_sec = static_cast<std::int64_t>(now.tv_sec) + timeout_ms / 1000;
  d.tv_nsec = static_cast<std::int64_t>(now.tv_nsec) + (timeout_ms % 1000) * 1000000LL;
  if (d.tv_nsec >= 1000000000) {
    d.tv_sec += 1;
    d.tv_nsec -= 1000000000;
  }
  return d;
}

bool Passed(const KernelTimespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec != deadline.tv_sec) return now.tv_sec > deadline.tv_sec;
  return now.tv_nsec >= deadline.tv_nsec;
}

// Takes a waiter's registration back. Never below none: a count that was
// lost (the file cut short and made whole while we slept) or written by
// someone else must not wrap into a huge count or into the signal bit.
void Unregister(std::atomic<std::uint32_t>* state) {
  std::uint32_t v = state->load(std::memory_order_relaxed);
  while (v >= kOneWaiter && !state->compare_exchange_weak(v, v - kOneWaiter, std::memory_order_acq_rel,
                                                          std::memory_order_relaxed)) {
  }
}

thread_local std::atomic<std::uint32_t>* t_cancel_word = nullptr;

long FutexWaitv(FutexWaiter* waiters, std::size_t count, const KernelTimespec* deadline) {
  return syscall(kSysFutexWaitv, waiters, static_cast<unsigned>(count), 0u, deadline,
                 static_cast<int>(CLOCK_MONOTONIC));
}

void WatchWord(FutexWaiter* w, std::atomic<std::uint32_t>* word, std::uint32_t expected,
               bool between_processes) {
  w->val = expected;
  w->uaddr = reinterpret_cast<std::uintptr_t>(FutexAddress(word));
  w->flags = kFutex2SizeU32 | (between_processes ? 0 : kFutex2Private);
  w->reserved = 0;
}

// Reached only once Terminate has raised the word, that is after it has
// cancelled the thread: here the cancellation takes effect.
void CancellationPoint() {
#if defined(__SANITIZE_ADDRESS__)
  // Cancellation unwinds without the sanitizer's knowledge; the frames it
  // leaves would stay poisoned and confuse it later.
  __asan_handle_no_return();
#endif
  pthread_testcancel();
}

}  // namespace

namespace internal {

std::atomic<std::uint32_t>* CurrentCancelWord() { return t_cancel_word; }
void SetCurrentCancelWord(std::atomic<std::uint32_t>* word) { t_cancel_word = word; }

void RaiseCancelWord(std::atomic<std::uint32_t>* word) {
  word->store(1);
  FutexWake(word, false, INT_MAX);
}

bool CancellableSleep(std::uint32_t ms) {
  std::atomic<std::uint32_t>* cancel = t_cancel_word;
  if (cancel == nullptr) return false;
  const bool bounded = ms != kInfinite;
  const KernelTimespec deadline = bounded ? Deadline(ms) : KernelTimespec{0, 0};
  for (;;) {
    if (cancel->load(std::memory_order_acquire) != 0) {
      CancellationPoint();
      return false;  // cancellation is disabled: sleep the ordinary way
    }
    FutexWaiter w;
    WatchWord(&w, cancel, 0, false);
    if (FutexWaitv(&w, 1, bounded ? &deadline : nullptr) < 0 && errno == ETIMEDOUT) return true;
    if (bounded && Passed(deadline)) return true;
  }
}

}  // namespace internal

// The same 16 bytes in the mapping of a named event on every target.
struct Event::Shared {
  std::atomic<std::uint32_t> state;
  std::uint32_t magic;
  std::uint32_t flags;
  std::uint32_t reserved;
};

Event::~Event() = default;

std::unique_ptr<Event> Event::CreateUnnamed(bool manual_reset, bool initially_set) {
  std::unique_ptr<Event> e(new (std::nothrow) Event);
  if (!e) return nullptr;
  e->own_.reset(new (std::nothrow) Shared{});
  if (!e->own_) return nullptr;
  e->own_->state.store(initially_set ? kSignalled : 0);
  e->own_->magic = kEventMagic;
  e->own_->flags = manual_reset ? kManualResetFlag : 0;
  e->shared_ = e->own_.get();
  e->manual_reset_ = manual_reset;
  return e;
}

std::unique_ptr<Event> Event::CreateNamed(const std::string& name, bool manual_reset, bool initially_set,
                                          bool* existed) {
  static_assert(sizeof(Shared) == 16);
  static_assert(offsetof(Shared, state) == 0);
  static_assert(offsetof(Shared, magic) == 4);
  static_assert(offsetof(Shared, flags) == 8);
  static_assert(alignof(Shared) == 4);

  std::unique_ptr<Event> e(new (std::nothrow) Event);
  if (!e) return nullptr;
  bool found = false;
  // Filled before the name appears: no process ever sees a half-made event.
  auto init = [&](void* memory) {
    Shared* s = new (memory) Shared{};
    s->state.store(initially_set ? kSignalled : 0);
    s->magic = kEventMagic;
    s->flags = manual_reset ? kManualResetFlag : 0;
  };
  if (!e->mapping_.Create(name, sizeof(Shared), &found, init)) return nullptr;
  if (found) {
    // Events are made ready before their name appears: one that reads as
    // zeros was cut short by whoever may write it, and is this event again.
    Shared* s = static_cast<Shared*>(e->mapping_.data());
    std::atomic_ref<std::uint32_t> magic(s->magic);
    std::uint32_t blank = 0;
    if (s->flags == 0 && magic.compare_exchange_strong(blank, kEventMagic)) {
      std::atomic_ref<std::uint32_t>(s->flags).store(manual_reset ? kManualResetFlag : 0);
    }
  }
  if (!e->AttachNamed()) return nullptr;
  if (existed) *existed = found;
  return e;
}

std::unique_ptr<Event> Event::OpenNamed(const std::string& name) {
  std::unique_ptr<Event> e(new (std::nothrow) Event);
  if (!e) return nullptr;
  if (!e->mapping_.Open(name, sizeof(Shared))) return nullptr;
  if (!e->AttachNamed()) return nullptr;
  return e;
}

bool Event::AttachNamed() {
  // Anyone may write the object folder: take only what is plainly an event.
  Shared* s = static_cast<Shared*>(mapping_.data());
  if (s->magic != kEventMagic || (s->flags & ~kManualResetFlag) != 0) {
    mapping_.Close();
    return false;
  }
  shared_ = s;
  shared_between_processes_ = true;
  manual_reset_ = (s->flags & kManualResetFlag) != 0;
  return true;
}

void Event::Reopen() {
  const bool manual_reset = manual_reset_;
  auto init = [manual_reset](void* memory) {
    Shared* s = new (memory) Shared{};
    s->magic = kEventMagic;
    s->flags = manual_reset ? kManualResetFlag : 0;
  };
  if (!mapping_.ReopenIfLost(init)) return;
  // The same file made whole: cut before its magic, it now reads as zeros
  // and is this event again (not signalled) for everyone who holds it.
  Shared* s = shared_;
  std::atomic_ref<std::uint32_t> magic(s->magic);
  std::uint32_t blank = 0;
  if (s->flags == 0 && magic.compare_exchange_strong(blank, kEventMagic)) {
    std::atomic_ref<std::uint32_t>(s->flags).store(manual_reset ? kManualResetFlag : 0);
  }
}

bool Event::Set() {
  ReopenIfLost();
  // Read before the signal is given: a waiter it releases may destroy this
  // object at once (a thread ending on its stop event deletes itself), so
  // nothing of it is read afterwards. A wake on memory that is gone by then
  // is harmless. (Only a named event is looked at again, when its file was
  // cut short: the signal then went to zeros, which nobody waits on.)
  std::atomic<std::uint32_t>* const state = &shared_->state;
  const bool between_processes = shared_between_processes_;
  const int wake_count = manual_reset_ ? INT_MAX : 1;
  bool reopened = false;
  for (;;) {
    std::uint32_t v = state->load(std::memory_order_relaxed);
    bool was_set = false;
    do {
      if (v & kSignalled) {
        was_set = true;
        break;
      }
    } while (!state->compare_exchange_weak(v, v | kSignalled, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    // A waiter registers before it sleeps, on the same word: when the count
    // is 0 here, any later waiter sees the signal and does not sleep. After
    // a reopen the count was lost with the file, and sleepers may remain.
    if (!was_set && (v >= kOneWaiter || reopened)) FutexWake(state, between_processes, wake_count);
    if (!between_processes || reopened || !mapping_.IsLost()) return true;
    Reopen();
    reopened = true;
  }
}

bool Event::IsSet() const {
  return shared_ != nullptr && (shared_->state.load(std::memory_order_acquire) & kSignalled) != 0;
}

bool Event::Reset() {
  ReopenIfLost();
  shared_->state.fetch_and(~kSignalled, std::memory_order_acq_rel);
  return true;
}

bool Event::TryConsume() {
  std::uint32_t v = shared_->state.load(std::memory_order_acquire);
  while (v & kSignalled) {
    if (manual_reset_) return true;
    if (shared_->state.compare_exchange_weak(v, v & ~kSignalled, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void Event::WakeOneIfOwed() {
  // Called by a waiter that did not take this event although a wake-up may
  // have been meant for it: hand it on, or a sleeper would miss the signal.
  if (manual_reset_) return;
  std::uint32_t v = shared_->state.load(std::memory_order_acquire);
  if ((v & kSignalled) && v >= kOneWaiter) FutexWake(&shared_->state, shared_between_processes_, 1);
}

int Event::Wait(std::uint32_t timeout_ms) {
  Event* self = this;
  return WaitAny(&self, 1, timeout_ms);
}

int Event::WaitAny(Event* const* events, std::size_t n, std::uint32_t timeout_ms) {
  if (events == nullptr || n == 0 || n > kMaxWaitEvents) return kFailed;
  for (std::size_t i = 0; i < n; ++i) {
    if (events[i] == nullptr || events[i]->shared_ == nullptr) return kFailed;
  }
  // The common poll: something is set, or the caller does not wait.
  for (std::size_t i = 0; i < n; ++i) {
    if (events[i]->TryConsume()) return static_cast<int>(i);
  }
  if (timeout_ms == 0) return kTimeout;

  const bool bounded = timeout_ms != kInfinite;
  const KernelTimespec deadline = bounded ? Deadline(timeout_ms) : KernelTimespec{0, 0};
  std::atomic<std::uint32_t>* cancel = internal::CurrentCancelWord();
  FutexWaiter waiters[kMaxWaitEvents + 1];

  auto hand_on_wakes = [&](std::size_t except) {
    for (std::size_t j = 0; j < n; ++j) {
      if (j != except) events[j]->WakeOneIfOwed();
    }
  };

  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire) != 0) {
      CancellationPoint();
      // Still here: cancellation is disabled on this thread. Wait on without
      // the word, or every wait would return at once.
      cancel = nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
      events[i]->ReopenIfLost();
      if (events[i]->TryConsume()) return static_cast<int>(i);
    }
    if (bounded && Passed(deadline)) return kTimeout;

    // Register on every event, then read every word and sleep only if none
    // was signalled; a Set after the reading changes the word, and the
    // kernel then does not let us sleep. The words are read after all the
    // registrations, so that an event given twice is watched at one value.
    bool signalled = false;
    for (std::size_t i = 0; i < n; ++i) {
      events[i]->shared_->state.fetch_add(kOneWaiter, std::memory_order_acq_rel);
    }
    for (std::size_t i = 0; i < n; ++i) {
      Shared* s = events[i]->shared_;
      const std::uint32_t v = s->state.load(std::memory_order_acquire);
      if (v & kSignalled) signalled = true;
      WatchWord(&waiters[i], &s->state, v, events[i]->shared_between_processes_);
    }
    // A file cut short under these steps left zeros that no Set reaches:
    // a short sleep only, then the next round opens the event afresh.
    bool lost = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (events[i]->shared_between_processes_ && events[i]->mapping_.IsLost()) lost = true;
    }
    const KernelTimespec soon = Deadline(kLostRetryMs);
    const KernelTimespec* until = bounded ? &deadline : nullptr;
    if (lost && (until == nullptr || soon.tv_sec < until->tv_sec ||
                 (soon.tv_sec == until->tv_sec && soon.tv_nsec < until->tv_nsec))) {
      until = &soon;
    }
    std::size_t count = n;
    if (cancel) {
      if (cancel->load(std::memory_order_acquire) != 0) signalled = true;
      WatchWord(&waiters[n], cancel, 0, false);
      ++count;
    }

    long r = -1;
    int err = EAGAIN;
    if (!signalled) {
      r = FutexWaitv(waiters, count, until);
      err = r < 0 ? errno : 0;
      if (err == ETIMEDOUT && until == &soon) err = EAGAIN;
    }
    for (std::size_t i = 0; i < n; ++i) Unregister(&events[i]->shared_->state);

    if (cancel && cancel->load(std::memory_order_acquire) != 0) {
      hand_on_wakes(n);
      continue;  // to the cancellation point
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (events[i]->TryConsume()) {
        hand_on_wakes(i);
        return static_cast<int>(i);
      }
    }
    if (r < 0) {
      if (err == ETIMEDOUT) return kTimeout;
      // EAGAIN: the word changed before we slept; EINTR: a signal. Look again.
      if (err != EAGAIN && err != EINTR) return kFailed;
    }
  }
}

}  // namespace platform
