#include "tools/tracefwd/destination.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tracefwd {

namespace {

using Clock = std::chrono::steady_clock;

// One write of a stream takes at most this much, so that a failure costs
// little to sort out and the queue's lock is never held long.
constexpr std::size_t kBatchBytes = 64 * 1024;

unsigned MsUntil(Clock::time_point t) {
  const auto now = Clock::now();
  if (t <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(ms);
}

bool ParsePort(const std::string& s, std::uint16_t* pPort) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::strtoul(s.c_str(), nullptr, 10);
  if (n == 0 || n > 65535) return false;
  *pPort = static_cast<std::uint16_t>(n);
  return true;
}

}  // namespace

bool ParseDestination(const std::string& strSpec, platform::SocketAddress* pAddress, std::string* pError) {
  platform::SocketAddress a;
  if (strSpec.rfind("unix:", 0) == 0) {
    std::string path = strSpec.substr(5);
    if (path.rfind("//", 0) == 0) path = path.substr(2);
    if (path.empty() || path[0] != '/') {
      *pError = "a Unix socket destination needs an absolute path (unix:/dev/log)";
      return false;
    }
    a.kind = platform::SocketAddress::Kind::kUnixDatagram;
    a.strPath = path;
    *pAddress = a;
    return true;
  }
  std::string rest;
  if (strSpec.rfind("tcp://", 0) == 0) {
    a.kind = platform::SocketAddress::Kind::kTcp;
    rest = strSpec.substr(6);
  } else if (strSpec.rfind("udp://", 0) == 0) {
    a.kind = platform::SocketAddress::Kind::kUdp;
    rest = strSpec.substr(6);
  } else {
    *pError = "unknown destination '" + strSpec + "' (use tcp://HOST:PORT, udp://HOST:PORT or unix:/PATH)";
    return false;
  }
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      *pError = "destination '" + strSpec + "': an IPv6 address is written [ADDRESS]:PORT";
      return false;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || rest.find(':') != colon) {
      *pError = "destination '" + strSpec + "' needs HOST:PORT";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || !ParsePort(port, &a.nPort)) {
    *pError = "destination '" + strSpec + "' needs a host and a port from 1 to 65535";
    return false;
  }
  a.strHost = host;
  *pAddress = a;
  return true;
}

Destination::Destination(DestinationOptions options, LossMessageFn lossMessage)
    : m_options(std::move(options)), m_lossMessage(std::move(lossMessage)) {}

Destination::~Destination() {
  if (m_thread.joinable()) Finish(Clock::now());
}

void Destination::Start() {
  m_thread = std::thread([this] { Run(); });
}

std::string Destination::Frame(const SyslogMessage& message) const {
  if (m_options.address.kind != platform::SocketAddress::Kind::kTcp) {
    return FormatSyslog(message, m_options.nMaxMessage);
  }
  // Octet counting (RFC 6587): the length, a blank, the message.
  std::string strText = FormatSyslog(message, 0);
  return std::to_string(strText.size()) + ' ' + strText;
}

bool Destination::Enqueue(const SyslogMessage& message, bool bRecord) {
  std::string strBytes = Frame(message);
  if (m_nQueuedBytes + strBytes.size() > m_options.nBufferBytes) return false;
  m_nQueuedBytes += strBytes.size();
  if (bRecord) ++m_nQueuedRecords;
  m_queue.push_back(Item{std::move(strBytes), bRecord});
  return true;
}

void Destination::TryQueueLoss() {
  const std::uint64_t n = m_nPendingOverflow + m_nPendingLapped;
  if (n == 0 || !m_lossMessage) return;
  if (Enqueue(m_lossMessage(n, m_nPendingOverflow, m_nPendingLapped), false)) {
    m_nPendingOverflow = 0;
    m_nPendingLapped = 0;
  }
}

void Destination::Push(const SyslogMessage& message) {
  // Formatted before the lock: the sender waits for it only to take items.
  std::string strBytes = Frame(message);
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t nNeeded = strBytes.size();
  // Records after a gap that is not reported yet would hide where it is:
  // the report goes first, and only together with this record, so that a
  // full buffer does not fill up with reports of one record each.
  const std::uint64_t nPending = m_nPendingOverflow + m_nPendingLapped;
  std::string strReport;
  if (nPending != 0 && m_lossMessage) {
    strReport = Frame(m_lossMessage(nPending, m_nPendingOverflow, m_nPendingLapped));
    nNeeded += strReport.size();
  }
  if (m_nQueuedBytes + nNeeded > m_options.nBufferBytes) {
    ++m_nPendingOverflow;
    ++m_counters.nLost;
    return;
  }
  if (nPending != 0) {
    m_nQueuedBytes += strReport.size();
    m_queue.push_back(Item{std::move(strReport), false});
    m_nPendingOverflow = 0;
    m_nPendingLapped = 0;
  }
  m_nQueuedBytes += strBytes.size();
  ++m_nQueuedRecords;
  m_queue.push_back(Item{std::move(strBytes), true});
  m_wake.notify_one();
}

void Destination::AddLapped(std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nPendingLapped += n;
  m_counters.nLost += n;
  TryQueueLoss();
  m_wake.notify_one();
}

bool Destination::Finish(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    m_deadline = deadline;
    TryQueueLoss();
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nGivenUp == 0 && m_nPendingOverflow + m_nPendingLapped == 0;
}

DestinationCounters Destination::Counters() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  DestinationCounters c = m_counters;
  c.nQueued = m_nQueuedRecords;
  c.nQueuedBytes = m_nQueuedBytes;
  c.bConnected = m_pSocket != nullptr;
  return c;
}

void Destination::Complain(const std::string& strWhat) {
  // Once per reason: a collector that stays away must not flood the log.
  if (strWhat == m_strLastComplaint) return;
  m_strLastComplaint = strWhat;
  std::fprintf(stderr, "tracefwd: %s: %s\n", m_options.strName.c_str(), strWhat.c_str());
}

void Destination::Drop(std::unique_lock<std::mutex>&, const std::string& strWhy) {
  Complain(strWhy);
  m_pSocket.reset();
  // The first attempt after losing a connection is made at once: a
  // collector that restarted is usually back already.
  m_nBackoffMs = 0;
  m_nextAttempt = Clock::now();
}

bool Destination::EnsureConnected(std::unique_lock<std::mutex>& lock) {
  if (m_pSocket) return true;
  auto now = Clock::now();
  if (now < m_nextAttempt) {
    m_wake.wait_until(lock, m_bStopping ? std::min(m_nextAttempt, m_deadline) : m_nextAttempt);
    return false;
  }
  unsigned nTimeout = m_options.nConnectTimeoutMs;
  if (m_bStopping) nTimeout = std::min(nTimeout, MsUntil(m_deadline));
  lock.unlock();
  std::string strError;
  std::unique_ptr<platform::ClientSocket> pSocket =
      platform::ClientSocket::Connect(m_options.address, nTimeout, &strError);
  lock.lock();
  if (!pSocket) {
    Complain(strError);
    m_nBackoffMs = m_nBackoffMs == 0 ? m_options.nReconnectMinMs
                                     : std::min(m_nBackoffMs * 2, std::max(m_options.nReconnectMaxMs, 1u));
    m_nextAttempt = Clock::now() + std::chrono::milliseconds(m_nBackoffMs);
    return false;
  }
  if (m_bEverConnected) ++m_counters.nReconnects;
  if (!m_strLastComplaint.empty()) {
    std::fprintf(stderr, "tracefwd: %s: connected\n", m_options.strName.c_str());
    m_strLastComplaint.clear();
  }
  m_bEverConnected = true;
  m_nBackoffMs = 0;
  m_pSocket = std::move(pSocket);
  return true;
}

void Destination::Run() {
  const bool bStream = m_options.address.kind == platform::SocketAddress::Kind::kTcp;
  std::unique_lock<std::mutex> lock(m_mutex);
  // The batch in flight: items taken from the queue's front, their bytes
  // back to back in strBuf, each item's end in ends; nDone bytes are out.
  std::vector<Item> batch;
  std::vector<std::size_t> ends;
  std::string strBuf;
  std::size_t nDone = 0;

  // Items whose bytes are all out leave the books.
  auto retire = [&](std::size_t nItems) {
    for (std::size_t i = 0; i < nItems; ++i) {
      m_nQueuedBytes -= batch[i].strBytes.size();
      if (batch[i].bRecord) {
        --m_nQueuedRecords;
        ++m_counters.nSent;
      }
    }
  };
  // After a failure the items not wholly out go back to the front of the
  // queue, to be sent again on the next connection.
  auto giveBack = [&]() {
    std::size_t nOut = 0;
    while (nOut < ends.size() && ends[nOut] <= nDone) ++nOut;
    retire(nOut);
    for (std::size_t i = batch.size(); i > nOut; --i) m_queue.push_front(std::move(batch[i - 1]));
    batch.clear();
    ends.clear();
    strBuf.clear();
    nDone = 0;
  };

  for (;;) {
    if (m_bStopping && Clock::now() >= m_deadline) break;
    if (batch.empty() && m_queue.empty()) {
      if (m_bStopping) break;
      m_wake.wait(lock);
      continue;
    }
    if (!EnsureConnected(lock)) continue;
    if (batch.empty()) {
      do {
        strBuf += m_queue.front().strBytes;
        ends.push_back(strBuf.size());
        batch.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
      } while (bStream && !m_queue.empty() && strBuf.size() + m_queue.front().strBytes.size() <= kBatchBytes);
    }
    platform::ClientSocket* pSocket = m_pSocket.get();
    lock.unlock();
    std::string strError;
    bool bGone = false;
    bool bTooLarge = false;
    std::size_t nSent = 0;
    platform::ClientSocket::Status status = platform::ClientSocket::Status::kFailed;
    if (pSocket->PeerGone()) {
      bGone = true;
    } else {
      status = pSocket->Send(strBuf.data() + nDone, strBuf.size() - nDone, &nSent, &strError, &bTooLarge);
      if (status == platform::ClientSocket::Status::kWouldBlock) pSocket->WaitWritable(100);
    }
    lock.lock();
    if (bGone) {
      giveBack();
      Drop(lock, "the collector closed the connection");
      continue;
    }
    if (status == platform::ClientSocket::Status::kWouldBlock) continue;
    if (status == platform::ClientSocket::Status::kFailed) {
      if (bTooLarge) {
        // A datagram the receiver can never take: lost, and said so.
        m_nQueuedBytes -= batch[0].strBytes.size();
        if (batch[0].bRecord) {
          --m_nQueuedRecords;
          ++m_counters.nLost;
          ++m_nPendingOverflow;
        }
        batch.clear();
        ends.clear();
        strBuf.clear();
        nDone = 0;
        Complain("a message too large for the receiver was dropped");
        TryQueueLoss();
        continue;
      }
      giveBack();
      Drop(lock, strError);
      continue;
    }
    nDone += nSent;
    if (nDone < strBuf.size()) continue;
    retire(batch.size());
    batch.clear();
    ends.clear();
    strBuf.clear();
    nDone = 0;
    TryQueueLoss();
  }

  // Closing: what went out over TCP is waited for until the peer has it.
  if (m_bStopping && bStream && m_pSocket && batch.empty() && m_queue.empty()) {
    lock.unlock();
    while (m_pSocket->Unacknowledged() > 0 && !m_pSocket->PeerGone() && Clock::now() < m_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lock.lock();
  }
  giveBack();
  m_nGivenUp = m_nQueuedRecords;
  m_counters.nLost += m_nQueuedRecords;
  m_queue.clear();
  m_nQueuedRecords = 0;
  m_nQueuedBytes = 0;
  m_pSocket.reset();
}

}  // namespace tracefwd
