// One collector that records are forwarded to: a bounded in-memory queue
// that the ring's reader fills without ever waiting, and a sender thread
// that empties it into a socket, reconnecting with back-off while the
// collector is away. What does not fit is counted and reported in band, as
// a message "N records lost" at the place in the stream where they are
// missing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tools/tracefwd/syslog_message.h"

namespace tracefwd {

struct DestinationOptions {
  std::string strName;  // as the operator wrote it, for messages and counters
  platform::SocketAddress address;
  std::size_t nBufferBytes = 64u << 20;
  std::size_t nMaxMessage = 0;  // datagrams are cut to this size; 0: no limit
  unsigned nReconnectMinMs = 500;
  unsigned nReconnectMaxMs = 30000;
  unsigned nConnectTimeoutMs = 5000;
};

struct DestinationCounters {
  std::uint64_t nSent = 0;        // records that left in full
  std::uint64_t nLost = 0;        // records that never will (overflow, lap, too large, given up at exit)
  std::uint64_t nReconnects = 0;  // connections made after the first
  std::uint64_t nQueued = 0;      // records waiting
  std::size_t nQueuedBytes = 0;
  bool bConnected = false;
};

class Destination {
 public:
  // The message that reports n lost records (overflow of them by the
  // buffer, lapped by the ring).
  using LossMessageFn =
      std::function<SyslogMessage(std::uint64_t n, std::uint64_t nOverflow, std::uint64_t nLapped)>;

  Destination(DestinationOptions options, LossMessageFn lossMessage);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  void Start();
  // Queues one record; never waits for the collector.
  void Push(const SyslogMessage& message);
  // n records that the ring's reader missed.
  void AddLapped(std::uint64_t n);
  // Sends what is queued until it is gone (and, over TCP, acknowledged) or
  // the deadline passed, then ends the sender; what is left counts as lost.
  // True when nothing was left.
  bool Finish(std::chrono::steady_clock::time_point deadline);

  DestinationCounters Counters() const;
  const std::string& Name() const { return m_options.strName; }

 private:
  struct Item {
    std::string strBytes;  // framed as the transport needs
    bool bRecord = true;   // false for a loss report
  };
  // Under m_mutex.
  void TryQueueLoss();
  bool Enqueue(const SyslogMessage& message, bool bRecord);
  std::string Frame(const SyslogMessage& message) const;

  void Run();
  bool EnsureConnected(std::unique_lock<std::mutex>& lock);
  void Drop(std::unique_lock<std::mutex>& lock, const std::string& strWhy);
  void Complain(const std::string& strWhat);

  const DestinationOptions m_options;
  const LossMessageFn m_lossMessage;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Item> m_queue;
  std::size_t m_nQueuedBytes = 0;  // the queue and the batch in flight
  std::uint64_t m_nQueuedRecords = 0;
  std::uint64_t m_nPendingOverflow = 0;  // lost and not reported yet
  std::uint64_t m_nPendingLapped = 0;
  DestinationCounters m_counters;
  bool m_bStopping = false;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_bEverConnected = false;
  std::uint64_t m_nGivenUp = 0;  // records still queued when the sender ended
  std::string m_strLastComplaint;

  // Sender thread only.
  std::unique_ptr<platform::ClientSocket> m_pSocket;
  unsigned m_nBackoffMs = 0;
  std::chrono::steady_clock::time_point m_nextAttempt;
  std::thread m_thread;
};

// "tcp://host:port", "udp://host:port" (an IPv6 address in brackets) or
// "unix:/path" (also "unix:///path"). False, with the reason, when the text
// is none of them.
bool ParseDestination(const std::string& strSpec, platform::SocketAddress* pAddress, std::string* pError);

}  // namespace tracefwd
