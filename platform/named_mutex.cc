#include "platform/named_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/paths.h"

namespace platform {

namespace {

constexpr std::uint32_t kMutexMagic = 0x324D5443;  // "CTM2"
constexpr std::uint32_t kMutexLayout = 1;

// The bits of a priority-inheritance futex word, as the kernel reads them.
constexpr std::uint32_t kTidMask = FUTEX_TID_MASK;
constexpr std::uint32_t kOwnerDied = FUTEX_OWNER_DIED;

// A time limit in the kernel's 64-bit form, which both targets can pass
// (futex_time64 on i386).
struct KernelTimespec {
  std::int64_t tv_sec;
  std::int64_t tv_nsec;
};
#if defined(__i386__)
constexpr long kSysFutex = 422;  // futex_time64
#else
constexpr long kSysFutex = SYS_futex;
#endif

// A sleeper looks whether the owner still exists this often: an owner that
// died wakes nobody.
constexpr std::uint32_t kOwnerCheckMs = 2;
// The most holds one thread may stack.
constexpr std::uint32_t kMaxDepth = 0x7FFFFFFF;

}  // namespace

// The same size and field offsets on both targets; nothing here is an address.
struct NamedMutex::State {
  std::atomic<std::uint32_t> magic;
  std::uint32_t layout;
  // The owner's thread id, 0 when free. The kernel reads it as a
  // priority-inheritance futex to tell whether that thread still exists; its
  // waiter bit may be set then.
  std::atomic<std::uint32_t> owner;
  // Holds of the owner. Written only while holding; the last release sets it
  // to 0 before freeing the word, so a new owner that finds it non-zero knows
  // its predecessor died holding the mutex.
  std::atomic<std::uint32_t> depth;
  // 1 while threads may sleep on it waiting for the owner word: a release
  // that finds it set clears it and wakes one, which sets it again. Waking
  // goes through this word rather than through the kernel's hand-over of the
  // owner word, which would make every contended release a full switch to
  // the waiter.
  std::atomic<std::uint32_t> waiters;
  std::uint32_t unused;
  std::uint32_t reserved[10];
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
static_assert(sizeof(NamedMutex::State) == 64);
static_assert(offsetof(NamedMutex::State, layout) == 4);
static_assert(offsetof(NamedMutex::State, owner) == 8);
static_assert(offsetof(NamedMutex::State, depth) == 12);
static_assert(offsetof(NamedMutex::State, waiters) == 16);

namespace {

void InitMutexFile(void* memory) {
  auto* state = static_cast<NamedMutex::State*>(memory);
  state->layout = kMutexLayout;
  // Without the magic nobody takes the file for a mutex.
  state->magic.store(kMutexMagic, std::memory_order_release);
}

std::uint32_t* Address(std::atomic<std::uint32_t>* word) { return reinterpret_cast<std::uint32_t*>(word); }

std::int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sleeps while *word is `seen`, at most ms. False when the time ran out.
bool SleepOn(std::atomic<std::uint32_t>* word, std::uint32_t seen, std::uint32_t ms) {
  KernelTimespec t{static_cast<std::int64_t>(ms / 1000), static_cast<std::int64_t>(ms % 1000) * 1000000};
  const long rc = syscall(kSysFutex, Address(word), FUTEX_WAIT, seen, &t, nullptr, 0);
  return rc == 0 || errno != ETIMEDOUT;
}

enum class Owner { kGone, kTaken, kAlive, kRefused };

// Asks the kernel about the thread the owner word names, taking the word when
// it names nobody. Costs a system call, and sets the word's waiter bit while
// the owner lives (its release then asks the kernel to clear it).
Owner CheckOwner(std::atomic<std::uint32_t>* word, std::uint32_t self) {
  if (syscall(kSysFutex, Address(word), FUTEX_TRYLOCK_PI, 0, nullptr, nullptr, 0) == 0) {
    return Owner::kTaken;  // free after all: the kernel put our id there
  }
  switch (errno) {
    case ESRCH: {
      // The word names a thread that no longer exists: its owner ended
      // without releasing it (or someone wrote a stray id there). Take it
      // over, unless somebody else did first.
      std::uint32_t now = word->load();
      if ((now & kTidMask) != 0 && (now & kTidMask) != self && word->compare_exchange_strong(now, self)) {
        return Owner::kGone;
      }
      return Owner::kAlive;  // changed meanwhile: look again
    }
    case EAGAIN:  // EWOULDBLOCK: held by a live thread
    case EINTR: return Owner::kAlive;
    default:
      // EDEADLK (the word names us, written by someone else); EPERM (it
      // names a kernel thread); EINVAL, ENOSYS: not ours to take.
      return Owner::kRefused;
  }
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Open(const std::string& name) {
  Close();
  error_ = 0;
  auto mapping = std::make_unique<FileMapping>();
  bool existed = false;
  if (!mapping->Create(name, sizeof(State), &existed, &InitMutexFile)) {
    error_ = mapping->last_error();
    return false;
  }
  auto* state = static_cast<State*>(mapping->data());
  if (state->magic.load(std::memory_order_acquire) != kMutexMagic || state->layout != kMutexLayout) {
    error_ = EINVAL;
    return false;
  }
  state_ = state;
  mapping_ = std::move(mapping);
  return true;
}

void NamedMutex::Close() {
  if (!state_) return;
  // What the caller holds through this object goes with it. Holds of other
  // threads stay theirs: the kernel keeps no address of ours, so unmapping
  // is safe, and when such a thread ends its hold becomes an abandonment.
  if (depth_.load() > 0 && owner_.load() == ::platform::ThreadId()) {
    while (depth_.load() > 0 && Unlock()) {
    }
  }
  depth_.store(0);
  owner_.store(0);
  mapping_.reset();
  state_ = nullptr;
}

void NamedMutex::ReopenIfLost() {
  if (depth_.load(std::memory_order_relaxed) != 0) return;
  if (!mapping_->ReopenIfLost(&InitMutexFile)) return;
  // The same file made whole: cut before its magic, it now reads as zeros,
  // which is a free mutex; it is this mutex again for all who hold it.
  std::uint32_t blank = 0;
  if (state_->layout == 0 && state_->magic.compare_exchange_strong(blank, kMutexMagic)) {
    std::atomic_ref<std::uint32_t>(state_->layout).store(kMutexLayout);
  }
}

NamedMutex::LockResult NamedMutex::Take(bool wait, std::uint32_t timeout_ms) {
  if (!state_) return LockResult::kFailed;
  if (mapping_->IsLost()) ReopenIfLost();
  const std::uint32_t self = ::platform::ThreadId();
  if (self == 0 || self > kTidMask) return LockResult::kFailed;
  std::atomic<std::uint32_t>& word = state_->owner;

  std::uint32_t expected = 0;
  bool got =
      word.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
  if (!got && (expected & kTidMask) == self) {
    // Held by this thread already: one more hold.
    const std::uint32_t depth = state_->depth.load(std::memory_order_relaxed);
    if (depth >= kMaxDepth) return LockResult::kFailed;
    state_->depth.store(depth + 1, std::memory_order_relaxed);
    owner_.store(self, std::memory_order_relaxed);
    depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return LockResult::kAcquired;
  }

  bool owner_gone = false;
  if (!got && !wait) {
    switch (CheckOwner(&word, self)) {
      case Owner::kTaken: got = true; break;
      case Owner::kGone: got = owner_gone = true; break;
      case Owner::kAlive:
      case Owner::kRefused: return LockResult::kFailed;
    }
  }
  // No spinning before the sleep: the ring's writers, the busiest users,
  // measured faster without it (another spinner only steals the line).
  if (got) return Acquired(self, false);
  const std::int64_t deadline = timeout_ms == kWaitForever ? 0 : NowMs() + timeout_ms;
  while (!got) {
    std::uint32_t slice = kOwnerCheckMs;
    if (timeout_ms != kWaitForever) {
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) return LockResult::kFailed;
      if (left < slice) slice = static_cast<std::uint32_t>(left);
    }
    // Set before the last look at the word: a release after that look sees
    // it and wakes a sleeper, so the sleep below cannot miss it.
    state_->waiters.store(1);
    expected = 0;
    // Taken this way, the flag stays set: others may still be asleep.
    got = word.compare_exchange_strong(expected, self);
    if (got) break;
    if (SleepOn(&state_->waiters, 1, slice)) continue;
    // Nobody released it for a while: is its owner still there?
    switch (CheckOwner(&word, self)) {
      case Owner::kTaken: got = true; break;
      case Owner::kGone: got = owner_gone = true; break;
      case Owner::kAlive: break;
      case Owner::kRefused: return LockResult::kFailed;
    }
    // Taken past the flag: others may still be asleep.
    if (got) state_->waiters.store(1);
  }
  return Acquired(self, owner_gone);
}

NamedMutex::LockResult NamedMutex::Acquired(std::uint32_t self, bool owner_gone) {
  std::atomic<std::uint32_t>& word = state_->owner;
  // Held now. A non-zero count was left by a holder that never released.
  const std::uint32_t left_behind = state_->depth.load(std::memory_order_relaxed);
  if (word.load(std::memory_order_relaxed) & kOwnerDied) {
    owner_gone = true;
    word.fetch_and(~kOwnerDied, std::memory_order_relaxed);
  }
  state_->depth.store(1, std::memory_order_relaxed);
  LockResult result = LockResult::kAcquired;
  if (owner_gone || left_behind != 0) {
    result = LockResult::kAbandoned;
    // Whatever this object counted belonged to a holder that is gone.
    depth_.store(0, std::memory_order_relaxed);
  }
  owner_.store(self, std::memory_order_relaxed);
  depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return result;
}

NamedMutex::LockResult NamedMutex::Lock(std::uint32_t timeout_ms) { return Take(true, timeout_ms); }

NamedMutex::LockResult NamedMutex::TryLock() { return Take(false, 0); }

bool NamedMutex::Unlock() {
  if (!state_) return false;
  const std::uint32_t self = ::platform::ThreadId();
  std::atomic<std::uint32_t>& word = state_->owner;
  if ((word.load(std::memory_order_relaxed) & kTidMask) != self) {
    // The file was cut short under our hold: the hold went with it. Counted
    // down here, so that the next Lock may open the mutex afresh.
    if (mapping_->IsLost() && owner_.load(std::memory_order_relaxed) == self) {
      const std::uint32_t mine = depth_.load(std::memory_order_relaxed);
      if (mine > 0) {
        depth_.store(mine - 1, std::memory_order_relaxed);
        if (mine == 1) owner_.store(0, std::memory_order_relaxed);
        return true;
      }
    }
    return false;  // not ours to release
  }
  // Counted down while still held: once released, another thread may take
  // it through this object and count its own hold, which a late count-down
  // here would undo. The holder may also have taken it through another
  // object of the same name, which counted it there.
  // Only a holder changes these counts, so the mutex orders the changes.
  if (owner_.load(std::memory_order_relaxed) == self) {
    const std::uint32_t mine = depth_.load(std::memory_order_relaxed);
    if (mine > 0) depth_.store(mine - 1, std::memory_order_relaxed);
    if (mine <= 1) owner_.store(0, std::memory_order_relaxed);
  }
  const std::uint32_t depth = state_->depth.load(std::memory_order_relaxed);
  if (depth > 1) {
    state_->depth.store(depth - 1, std::memory_order_relaxed);
    return true;
  }
  state_->depth.store(0, std::memory_order_relaxed);
  std::uint32_t expected = self;
  if (!word.compare_exchange_strong(expected, 0)) {
    // The waiter bit, set by a sleeper that asked the kernel about us: the
    // kernel clears the word. When the word no longer names us (someone
    // wrote it) it refuses, and there is nothing of ours left to release.
    syscall(kSysFutex, Address(&word), FUTEX_UNLOCK_PI, 0, nullptr, nullptr, 0);
  }
  if (state_->waiters.load() != 0 && state_->waiters.exchange(0) != 0) {
    syscall(kSysFutex, Address(&state_->waiters), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  return true;
}

}  // namespace platform
