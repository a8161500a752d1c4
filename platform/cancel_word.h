// Internal to platform/: how Thread::Terminate reaches a thread that sleeps in
// an Event wait. A futex wait made through syscall() is no cancellation
// point, so every wait of a platform::Thread also watches a word of that
// thread; Terminate cancels the thread, then raises the word, and the woken
// wait reaches pthread_testcancel.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::internal {

// The word of the calling thread; null on threads not started by Thread.
std::atomic<std::uint32_t>* CurrentCancelWord();
void SetCurrentCancelWord(std::atomic<std::uint32_t>* word);
// Sets the word and wakes every wait that watches it.
void RaiseCancelWord(std::atomic<std::uint32_t>* word);
// On a Thread: sleeps watching the word, so that Terminate ends the sleep
// too. False on other threads (and when cancellation is disabled), which
// sleep the ordinary way.
bool CancellableSleep(std::uint32_t ms);

}  // namespace platform::internal
