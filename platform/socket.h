// Client sockets to a log collector: TCP, UDP and Unix datagram sockets,
// non-blocking, so that a sender can wait for a slow peer with a time limit
// and still notice a request to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct SocketAddress {
  enum class Kind { kTcp, kUdp, kUnixDatagram };
  Kind kind = Kind::kTcp;
  std::string strHost;  // TCP, UDP: a name or a numeric IPv4/IPv6 address
  std::uint16_t nPort = 0;
  std::string strPath;  // Unix datagram: the receiver's socket file
};

class ClientSocket {
 public:
  enum class Status { kDone, kWouldBlock, kFailed };

  // Connects to the address (every address a name resolves to, in turn).
  // A TCP connection is waited for up to timeout_ms. Null, with the reason
  // in *pError, when no connection could be made.
  static std::unique_ptr<ClientSocket> Connect(const SocketAddress& address, unsigned timeout_ms,
                                               std::string* pError);
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Stream: writes what the kernel takes now, *pSent tells how much (kDone
  // with *pSent < n is a partial write). Datagram: the whole datagram or
  // nothing. kWouldBlock: nothing taken, try again after WaitWritable.
  // kFailed: the socket is no longer usable (reason in *pError), except that
  // a datagram too large for the receiver reports kFailed with *pSent = 0
  // and bTooLarge set, the socket staying usable.
  Status Send(const void* p, std::size_t n, std::size_t* pSent, std::string* pError,
              bool* pTooLarge = nullptr);

  // Waits up to timeout_ms until Send can take more; false on time-out.
  bool WaitWritable(unsigned timeout_ms);

  // Stream: whether the peer closed or reset the connection. A log collector
  // never sends anything back, so anything readable means the end; checking
  // before each write keeps records from going into a connection that only
  // the next write would find dead.
  bool PeerGone();

  // Stream: bytes written that the peer has not acknowledged yet (0 for a
  // datagram socket), so that a sender that is about to close can wait for
  // its last records to arrive.
  std::size_t Unacknowledged();

  bool IsStream() const { return m_bStream; }

 private:
  ClientSocket(int fd, bool bStream) : m_fd(fd), m_bStream(bStream) {}
  int m_fd;
  bool m_bStream;
};

// This machine's name (gethostname), empty when it has none.
std::string HostName();

// A port on 127.0.0.1 that nothing used a moment ago (the kernel's choice
// for a socket bound to port 0), for tests and benchmarks that start a
// collector; 0 on failure.
std::uint16_t UnusedLoopbackPort(bool bUdp);

}  // namespace platform
