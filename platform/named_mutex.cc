#include "platform/named_mutex.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr std::uint32_t kMutexMagic = 0x324D5443;  // "CTM2"
constexpr std::uint32_t kMutexLayout = 2;

// Ids are locked one byte each from here on, past the state (a lock may lie
// beyond the end of the file).
constexpr off_t kIdBase = 64;
static_assert(sizeof(off_t) == 8, "ids need 64-bit file offsets on both targets");
// How many ids one object tries before it gives up: others keep the ones
// it finds locked.
constexpr std::uint32_t kIdTries = 64;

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
  // The holder's id, 0 when free. Its object keeps the byte kIdBase + id
  // locked for as long as it is open in a live process.
  std::atomic<std::uint32_t> owner;
  // Holds of the owner. Written only while holding; the last release sets it
  // to 0 before freeing the word, so a new owner that finds it non-zero knows
  // its predecessor died holding the mutex.
  std::atomic<std::uint32_t> depth;
  // 1 while threads may sleep on it waiting for the owner word: a release
  // that finds it set clears it and wakes one, which sets it again.
  std::atomic<std::uint32_t> waiters;
  // The holding thread's id as its own process sees it, 0 when free: tells
  // the threads of the holder's process apart, and means nothing elsewhere.
  std::atomic<std::uint32_t> thread;
  // Where the next object starts looking for an id of its own.
  std::atomic<std::uint32_t> next_id;
  std::uint32_t reserved[9];
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
static_assert(sizeof(NamedMutex::State) == NamedMutex::kFileSize);
static_assert(offsetof(NamedMutex::State, layout) == 4);
static_assert(offsetof(NamedMutex::State, owner) == 8);
static_assert(offsetof(NamedMutex::State, depth) == 12);
static_assert(offsetof(NamedMutex::State, waiters) == 16);
static_assert(offsetof(NamedMutex::State, thread) == 20);
static_assert(offsetof(NamedMutex::State, next_id) == 24);

namespace {

void InitMutexFile(void* memory) {
  auto* state = static_cast<NamedMutex::State*>(memory);
  state->layout = kMutexLayout;
  // Without the magic nobody takes the file for a mutex.
  state->magic.store(kMutexMagic, std::memory_order_release);
}

// A file cut short before the end of its header and made whole again reads
// zeros there: that is a free mutex, and this one again for all who hold it
// once its header is written back. Anything else stays refused.
void RestoreCutHeader(NamedMutex::State* state) {
  std::atomic_ref<std::uint32_t> layout(state->layout);
  if (layout.load() != 0) return;
  std::uint32_t seen = 0;
  if (state->magic.compare_exchange_strong(seen, kMutexMagic) || seen == kMutexMagic)
    layout.store(kMutexLayout);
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

void Wake(std::atomic<std::uint32_t>* waiters) {
  if (waiters->load() != 0 && waiters->exchange(0) != 0) {
    syscall(kSysFutex, Address(waiters), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

struct flock IdRange(std::uint32_t id) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kIdBase + static_cast<off_t>(id);
  range.l_len = 1;
  return range;
}

// Whether another open file description keeps the id locked: a live holder.
// When the kernel cannot tell, the holder counts as alive (a wait that runs
// out is sound, a second holder is not).
bool IdKeptElsewhere(int fd, std::uint32_t id) {
  struct flock range = IdRange(id);
  if (fcntl(fd, F_OFD_GETLK, &range) != 0) return true;
  return range.l_type != F_UNLCK;
}

enum class Owner { kGone, kTaken, kAlive };

// Looks at the holder the owner word names, taking the word when it names
// nobody alive. Costs a system call.
Owner CheckOwner(std::atomic<std::uint32_t>* word, std::uint32_t id, int fd) {
  std::uint32_t now = word->load();
  if (now == 0) return word->compare_exchange_strong(now, id) ? Owner::kTaken : Owner::kAlive;
  // Our own id: another thread of this process holds it through this object.
  if (now == id || IdKeptElsewhere(fd, now)) return Owner::kAlive;
  // Nobody keeps that id: its holder ended without releasing (or someone
  // wrote a stray id there). Take it over, unless somebody else did first.
  return word->compare_exchange_strong(now, id) ? Owner::kGone : Owner::kAlive;
}

}  // namespace

// The open mutexes of this process, for what concerns them all: a fork (the
// child must not keep its parent's ids alive), a thread that ends holding one,
// and a hold through another object of the same name.
struct MutexRegistry {
  std::mutex mu;
  std::vector<NamedMutex*> open;
  // Ids of closed objects that a thread of theirs still held: they stay
  // locked until that thread ends, when its hold becomes an abandonment.
  struct Orphan {
    std::uint32_t thread;
    int fd;
  };
  std::vector<Orphan> orphans;

  static MutexRegistry& Get() {
    // Never destroyed: threads may end after the statics are gone.
    static MutexRegistry* registry = [] {
      auto* r = new MutexRegistry;
      RegisterForkHandlers(&Prepare, &Parent, &Child);
      return r;
    }();
    return *registry;
  }
  static void Prepare() { Get().mu.lock(); }
  static void Parent() { Get().mu.unlock(); }
  static void Child() {
    MutexRegistry& r = Get();
    // The child's copies of our descriptions would keep our ids alive after
    // we are gone; it takes ids of its own when it needs them. What the
    // parent holds stays the parent's.
    for (NamedMutex* m : r.open) {
      m->DropIdLocked();
      m->depth_.store(0);
      m->owner_.store(0);
    }
    for (const Orphan& o : r.orphans) close(o.fd);
    r.orphans.clear();
    r.mu.unlock();
  }
};

// The mutexes the calling thread holds, taken first through the object
// named. When the thread ends holding one (it returned or was cancelled),
// the hold is released as abandoned: the next taker is told.
struct HeldMutexes {
  struct Hold {
    NamedMutex* mutex;
    std::uint32_t id;
  };
  std::vector<Hold> holds;
  std::uint32_t thread = 0;

  ~HeldMutexes() {
    MutexRegistry& r = MutexRegistry::Get();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const Hold& h : holds) {
      if (std::find(r.open.begin(), r.open.end(), h.mutex) == r.open.end()) continue;
      NamedMutex* m = h.mutex;
      if (!m->state_ || m->id_.load() != h.id) continue;
      NamedMutex::State* state = m->state_;
      std::uint32_t expected = h.id;
      if (state->thread.load() != thread || state->owner.load() != h.id) continue;
      // The count stays non-zero: that is what tells the next taker.
      if (state->depth.load() == 0) state->depth.store(1);
      state->thread.store(0);
      state->owner.compare_exchange_strong(expected, 0);
      if (m->owner_.load() == thread) {
        m->depth_.store(0);
        m->owner_.store(0);
      }
      Wake(&state->waiters);
    }
    for (auto it = r.orphans.begin(); it != r.orphans.end();) {
      if (it->thread == thread) {
        close(it->fd);
        it = r.orphans.erase(it);
      } else {
        ++it;
      }
    }
  }

  static HeldMutexes& Mine() {
    thread_local HeldMutexes held;
    return held;
  }
};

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
  // Files are made ready before their name appears, so an existing one
  // with a blank header was cut short, by whoever may write it.
  if (existed) RestoreCutHeader(state);
  if (state->magic.load(std::memory_order_acquire) != kMutexMagic || state->layout != kMutexLayout) {
    error_ = EINVAL;
    return false;
  }
  MutexRegistry& r = MutexRegistry::Get();
  std::lock_guard<std::mutex> lock(r.mu);
  state_ = state;
  mapping_ = std::move(mapping);
  r.open.push_back(this);
  return true;
}

void NamedMutex::Close() {
  if (!state_) return;
  // What the caller holds through this object goes with it.
  if (depth_.load() > 0 && owner_.load() == ::platform::ThreadId()) {
    while (depth_.load() > 0 && Unlock()) {
    }
  }
  {
    MutexRegistry& r = MutexRegistry::Get();
    std::lock_guard<std::mutex> lock(r.mu);
    r.open.erase(std::remove(r.open.begin(), r.open.end(), this), r.open.end());
    if (depth_.load() > 0 && id_fd_ >= 0) {
      // Another thread holds it through this object: its hold stays alive
      // until that thread ends.
      r.orphans.push_back({owner_.load(), id_fd_});
      id_fd_ = -1;
      id_.store(0);
    }
    DropIdLocked();
    depth_.store(0);
    owner_.store(0);
    mapping_.reset();
    state_ = nullptr;
  }
}

void NamedMutex::DropIdLocked() {
  if (id_fd_ >= 0) close(id_fd_);
  id_fd_ = -1;
  id_.store(0);
}

bool NamedMutex::TakeIdLocked() {
  if (id_.load() != 0) return true;
  const int fd = mapping_->OpenFileAgain();
  struct stat file;
  if (fd < 0 || fstat(fd, &file) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::uint32_t id = state_->next_id.fetch_add(1) + 1;
  for (std::uint32_t tries = 0; tries < kIdTries; ++tries, ++id) {
    if (id == 0) ++id;
    // Locked by this description only: a live id is never handed out twice.
    struct flock range = IdRange(id);
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) {
      if (state_->owner.load() == id) {
        // A dead holder's id (the count was reset, or went round): taking
        // it would make its hold look like ours.
        range.l_type = F_UNLCK;
        fcntl(fd, F_OFD_SETLK, &range);
        continue;
      }
      id_fd_ = fd;
      file_dev_ = static_cast<std::uint64_t>(file.st_dev);
      file_ino_ = static_cast<std::uint64_t>(file.st_ino);
      id_.store(id);
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) break;
  }
  close(fd);
  return false;
}

bool NamedMutex::IsOursLocked(std::uint32_t id) const {
  for (const NamedMutex* m : MutexRegistry::Get().open) {
    if (m != this && m->id_.load() == id && m->file_dev_ == file_dev_ && m->file_ino_ == file_ino_) {
      return true;
    }
  }
  return false;
}

bool NamedMutex::IsOurs(std::uint32_t id) const {
  if (id == 0) return false;
  if (id == id_.load(std::memory_order_relaxed)) return true;
  std::lock_guard<std::mutex> lock(MutexRegistry::Get().mu);
  return IsOursLocked(id);
}

void NamedMutex::ReopenIfLost() {
  if (depth_.load(std::memory_order_relaxed) != 0) return;
  if (!mapping_->ReopenIfLost(&InitMutexFile)) return;
  // The same file made whole: cut before its magic, it now reads as zeros,
  // which is a free mutex; it is this mutex again for all who hold it.
  RestoreCutHeader(state_);
  // It may be another file now: our id is taken afresh in it.
  std::lock_guard<std::mutex> lock(MutexRegistry::Get().mu);
  DropIdLocked();
}

NamedMutex::LockResult NamedMutex::Take(bool wait, std::uint32_t timeout_ms) {
  if (!state_) return LockResult::kFailed;
  if (mapping_->IsLost()) ReopenIfLost();
  const std::uint32_t self = ::platform::ThreadId();
  if (self == 0) return LockResult::kFailed;
  std::uint32_t id = id_.load(std::memory_order_acquire);
  if (id == 0) {
    std::lock_guard<std::mutex> lock(MutexRegistry::Get().mu);
    if (!TakeIdLocked()) return LockResult::kFailed;
    id = id_.load();
  }
  std::atomic<std::uint32_t>& word = state_->owner;

  std::uint32_t expected = 0;
  bool got = word.compare_exchange_strong(expected, id, std::memory_order_acquire, std::memory_order_relaxed);
  if (!got && state_->thread.load(std::memory_order_relaxed) == self && IsOurs(expected)) {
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
    switch (CheckOwner(&word, id, id_fd_)) {
      case Owner::kTaken: got = true; break;
      case Owner::kGone: got = owner_gone = true; break;
      case Owner::kAlive: return LockResult::kFailed;
    }
  }
  // No spinning before the sleep: the ring's writers, the busiest users,
  // measured faster without it (another spinner only steals the line).
  if (got) return Acquired(self, owner_gone);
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
    got = word.compare_exchange_strong(expected, id);
    if (got) break;
    if (SleepOn(&state_->waiters, 1, slice)) continue;
    // Nobody released it for a while: is its owner still there?
    switch (CheckOwner(&word, id, id_fd_)) {
      case Owner::kTaken: got = true; break;
      case Owner::kGone: got = owner_gone = true; break;
      case Owner::kAlive: break;
    }
    // Taken past the flag: others may still be asleep.
    if (got) state_->waiters.store(1);
  }
  return Acquired(self, owner_gone);
}

NamedMutex::LockResult NamedMutex::Acquired(std::uint32_t self, bool owner_gone) {
  // Held now. A non-zero count was left by a holder that never released.
  const std::uint32_t left_behind = state_->depth.load(std::memory_order_relaxed);
  state_->thread.store(self, std::memory_order_relaxed);
  state_->depth.store(1, std::memory_order_relaxed);
  HeldMutexes& held = HeldMutexes::Mine();
  held.thread = self;
  held.holds.push_back({this, id_.load(std::memory_order_relaxed)});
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
  const std::uint32_t holder = word.load(std::memory_order_relaxed);
  if (state_->thread.load(std::memory_order_relaxed) != self || !IsOurs(holder)) {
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
  state_->thread.store(0, std::memory_order_relaxed);
  std::vector<HeldMutexes::Hold>& holds = HeldMutexes::Mine().holds;
  for (auto it = holds.rbegin(); it != holds.rend(); ++it) {
    if (it->id == holder) {
      holds.erase(std::next(it).base());
      break;
    }
  }
  // When the word no longer names us (someone wrote it), there is nothing
  // of ours left to release.
  std::uint32_t expected = holder;
  word.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
  Wake(&state_->waiters);
  return true;
}

}  // namespace platform
