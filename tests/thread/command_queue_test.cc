#include "thread/command_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A command that only carries an id; the queue never executes anything.
class IdCommand : public CCommonThreadCommand {
 public:
  explicit IdCommand(int id) : id_(id) {}
  void Execute() override {}
  int id() const { return id_; }

 private:
  int id_;
};

// The ids of a chain a take returned, in its order; the commands are freed.
std::vector<int> Drain(CCommonThreadCommand* pChain) {
  std::vector<int> ids;
  while (pChain != nullptr) {
    CCommonThreadCommand* const pNext = CCommonCommandQueue::Next(pChain);
    ids.push_back(static_cast<IdCommand*>(pChain)->id());
    delete pChain;
    pChain = pNext;
  }
  return ids;
}

// Posts a command with the given stamp from the calling thread.
void Post(CCommonCommandQueue& queue, int id, std::uint64_t nStamp) {
  auto* pCommand = new IdCommand(id);
  pCommand->SetPostStamp(nStamp);
  queue.Push(pCommand, /*bUrgent=*/false);
}

// Runs fn on a thread of its own, which keeps its lane until the object is
// destroyed (a thread that ended would give its lane to the next one).
class OtherThread {
 public:
  template <typename Fn>
  explicit OtherThread(Fn fn) {
    std::promise<void> done;
    std::future<void> posted = done.get_future();
    thread_ = std::thread([this, fn, done = std::move(done)]() mutable {
      fn();
      done.set_value();
      release_.get_future().wait();
    });
    posted.wait();
  }
  ~OtherThread() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// Each thread's posts in its order, the threads' posts merged by stamp.
TEST(CommandQueueTest, TakeMergesTheLanesByPostStamp) {
  auto queue = std::make_unique<CCommonCommandQueue>();
  Post(*queue, 1, 10);
  Post(*queue, 3, 30);
  OtherThread second([&] {
    Post(*queue, 2, 20);
    Post(*queue, 4, 40);
  });
  OtherThread third([&] { Post(*queue, 5, 35); });
  EXPECT_TRUE(queue->AnyQueued(std::memory_order_seq_cst));
  EXPECT_EQ(queue->GetPendingCount(), 5);
  EXPECT_EQ(Drain(queue->TakeAll()), (std::vector<int>{1, 2, 3, 5, 4}));
  EXPECT_FALSE(queue->AnyQueued(std::memory_order_seq_cst));
  EXPECT_EQ(queue->TakeAll(), nullptr);
}

// A post stamped after the take began waits for the next take, with what
// its lane holds after it; the next take runs it first whatever its stamp.
TEST(CommandQueueTest, PostsStampedAfterTheCutWaitForTheNextTake) {
  auto queue = std::make_unique<CCommonCommandQueue>();
  const std::uint64_t nNow = CCommonThreadCommand::StampNow();
  const std::uint64_t nLater = nNow + 3600ull * 1000 * 1000 * 1000;  // an hour ahead
  Post(*queue, 1, nNow - 2);
  Post(*queue, 2, nLater);
  Post(*queue, 3, nNow - 1);  // after the late one in its lane: waits with it
  OtherThread other([&] { Post(*queue, 4, nNow); });
  EXPECT_EQ(Drain(queue->TakeAll()), (std::vector<int>{1, 4}));
  EXPECT_TRUE(queue->AnyQueued(std::memory_order_seq_cst)) << "the carried posts are still queued";
  OtherThread another([&] { Post(*queue, 5, nNow - 3); });
  EXPECT_EQ(Drain(queue->TakeAll()), (std::vector<int>{5, 2, 3}));
  EXPECT_FALSE(queue->AnyQueued(std::memory_order_seq_cst));
}

// What is left at the end, posts stamped in the future included.
TEST(CommandQueueTest, TakeLeftOverIgnoresTheCut) {
  auto queue = std::make_unique<CCommonCommandQueue>();
  const std::uint64_t nLater = CCommonThreadCommand::StampNow() + 3600ull * 1000 * 1000 * 1000;
  Post(*queue, 1, nLater);
  Post(*queue, 2, nLater + 1);
  EXPECT_EQ(Drain(queue->TakeLeftOver()), (std::vector<int>{1, 2}));
}

// A push says whether the worker sleeps; while it is awake a synchronous
// post raises the urgent flag instead, which the worker clears.
TEST(CommandQueueTest, PushWakesASleepingWorkerAndFlagsUrgentPostsToAnAwakeOne) {
  auto queue = std::make_unique<CCommonCommandQueue>();
  struct Case {
    bool bSleeping;
    bool bUrgent;
    bool bWake;
    bool bFlagged;
  };
  int nId = 0;
  for (const Case c : {Case{true, false, true, false}, Case{true, true, true, false},
                       Case{false, false, false, false}, Case{false, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "sleeping " << c.bSleeping << ", urgent " << c.bUrgent);
    queue->SetSleeping(c.bSleeping);
    EXPECT_EQ(queue->Push(new IdCommand(++nId), c.bUrgent), c.bWake);
    EXPECT_EQ(queue->IsUrgent(), c.bFlagged);
    queue->ClearUrgent();
    EXPECT_FALSE(queue->IsUrgent());
  }
  EXPECT_EQ(Drain(queue->TakeAll()), (std::vector<int>{1, 2, 3, 4}));
}

// The pending count follows pushes and finished commands exactly; the
// estimate gets another lane's posts a count step at a time, and those of a
// lane gone quiet at a batch's end.
TEST(CommandQueueTest, PendingCountAndEstimateFollowPushesAndFinishedCommands) {
  auto queue = std::make_unique<CCommonCommandQueue>();
  constexpr int kStep = 4;
  queue->SetCountStep(kStep);
  OtherThread other([&] {
    for (int i = 0; i < kStep - 1; ++i) Post(*queue, i, 1);
  });
  EXPECT_EQ(queue->GetPendingCount(), kStep - 1);
  EXPECT_EQ(queue->GetPendingEstimate(), 0) << "another lane's posts below a step are not added yet";
  EXPECT_EQ(Drain(queue->TakeAll()).size(), static_cast<std::size_t>(kStep - 1));
  queue->CountFinished(/*bNow=*/false);
  EXPECT_EQ(queue->GetPendingCount(), kStep - 1) << "finished commands are counted off a few at a time";
  queue->CountFinished(/*bNow=*/true);
  EXPECT_EQ(queue->GetPendingCount(), kStep - 3);
  EXPECT_EQ(queue->GetPendingEstimate(), kStep - 3) << "the batch's end adds the quiet lane's posts";
  queue->CountFinished(/*bNow=*/true);
  EXPECT_EQ(queue->GetPendingCount(), 0);
  EXPECT_EQ(queue->GetPendingEstimate(), 0);
}

}  // namespace
