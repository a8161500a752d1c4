#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

namespace {

std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

void CloseFd(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd >= 0) ::close(fd);
}

int PollOne(int fd, short events, unsigned timeout_ms, short* pRevents) {
  struct pollfd p = {fd, events, 0};
  // poll() takes a signed wait and treats a negative one as endless, so large values are capped:
  // 4294967295 would otherwise become -1 and never time out.
  const int wait = timeout_ms > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
  int r;
  do {
    r = ::poll(&p, 1, wait);
  } while (r < 0 && errno == EINTR);  // a shorter wait is fine: callers loop with their own clock
  if (pRevents != nullptr) *pRevents = r > 0 ? p.revents : 0;
  return r;
}

// A non-blocking TCP connection to one resolved address, or -1.
int ConnectStream(const struct addrinfo* ai, unsigned timeout_ms, std::string* pError) {
  const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *pError = ErrnoText("socket", errno);
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) {
    *pError = ErrnoText("connect", errno);
    CloseFd(fd);
    return -1;
  }
  // EINPROGRESS is the normal result on a non-blocking socket. The handshake goes on in the
  // kernel, and the socket turns writable when it has ended, well or badly.
  if (r < 0) {
    short revents = 0;
    if (PollOne(fd, POLLOUT, timeout_ms, &revents) <= 0) {
      *pError = "connect: timed out";
      CloseFd(fd);
      return -1;
    }
    // Writable does not mean connected: SO_ERROR holds the outcome, 0 for success or the errno of
    // the failed attempt.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
      *pError = ErrnoText("connect", err);
      CloseFd(fd);
      return -1;
    }
  }
  // A collector that vanished without closing (its machine went down) is
  // noticed by the keep-alive probes instead of never.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return fd;
}

int ConnectDatagram(const struct addrinfo* ai, std::string* pError) {
  const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *pError = ErrnoText("socket", errno);
    return -1;
  }
  // Connected, so that the kernel reports an unreachable collector (ICMP)
  // to the next send, and each send needs no address.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    *pError = ErrnoText("connect", errno);
    CloseFd(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& strPath, std::string* pError) {
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating null, which the memset above supplies. With Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (strPath.empty() || strPath.size() >= sizeof sa.sun_path) {
    *pError = "socket path is empty or too long";
    return -1;
  }
  std::memcpy(sa.sun_path, strPath.data(), strPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *pError = ErrnoText("socket", errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa) < 0) {
    *pError = ErrnoText("connect", errno);
    CloseFd(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<ClientSocket> ClientSocket::Connect(const SocketAddress& address, unsigned timeout_ms,
                                                    std::string* pError) {
  std::string strError;
  if (address.kind == SocketAddress::Kind::kUnixDatagram) {
    const int fd = ConnectUnix(address.strPath, &strError);
    if (fd < 0) {
      if (pError != nullptr) *pError = strError;
      return nullptr;
    }
    return std::unique_ptr<ClientSocket>(new ClientSocket(fd, false));
  }
  const bool bStream = address.kind == SocketAddress::Kind::kTcp;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = bStream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  const std::string strPort = std::to_string(address.nPort);
  const int rc = ::getaddrinfo(address.strHost.c_str(), strPort.c_str(), &hints, &list);
  if (rc != 0) {
    if (pError != nullptr)
      *pError = std::string("cannot resolve ") + address.strHost + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  int fd = -1;
  strError = "no address";
  for (const struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = bStream ? ConnectStream(ai, timeout_ms, &strError) : ConnectDatagram(ai, &strError);
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (pError != nullptr) *pError = strError;
    return nullptr;
  }
  return std::unique_ptr<ClientSocket>(new ClientSocket(fd, bStream));
}

ClientSocket::~ClientSocket() { CloseFd(m_fd); }

// A stream may take fewer than n bytes and still return kDone, so the caller must go on from
// *pSent. For 1000 bytes with room for 400, *pSent is 400 and 600 remain.
ClientSocket::Status ClientSocket::Send(const void* p, std::size_t n, std::size_t* pSent, std::string* pError,
                                        bool* pTooLarge) {
  *pSent = 0;
  if (pTooLarge != nullptr) *pTooLarge = false;
  ssize_t r;
  do {
    // MSG_NOSIGNAL: a closed connection is an error to handle, not SIGPIPE.
    r = ::send(m_fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) {
    *pSent = static_cast<std::size_t>(r);
    return Status::kDone;
  }
  // A full queue is temporary, so the socket stays usable; *pError is left untouched here.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Status::kWouldBlock;
  // The datagram exceeds what the socket can send in one piece, so repeating it unchanged would
  // fail again; the flag lets the caller tell this from a broken connection.
  if (errno == EMSGSIZE && pTooLarge != nullptr) *pTooLarge = true;
  if (pError != nullptr) *pError = ErrnoText("send", errno);
  return Status::kFailed;
}

bool ClientSocket::WaitWritable(unsigned timeout_ms) {
  short revents = 0;
  // An error or hang-up counts as writable: the next Send reports it.
  return PollOne(m_fd, POLLOUT, timeout_ms, &revents) > 0;
}

// Polls with a zero timeout, so it returns at once. Incoming data counts as gone too, so this
// suits only peers that are not expected to send anything.
bool ClientSocket::PeerGone() {
  if (!m_bStream) return false;
  short revents = 0;
  if (PollOne(m_fd, POLLIN | POLLRDHUP, 0, &revents) <= 0) return false;
  return (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// SIOCOUTQ counts the bytes in the send queue that the peer has not acknowledged, including those
// not yet sent. 0 also stands for a failed query.
std::size_t ClientSocket::Unacknowledged() {
  if (!m_bStream) return 0;
  int n = 0;
  if (::ioctl(m_fd, SIOCOUTQ, &n) < 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return std::string();
  // gethostname() need not terminate a name it had to cut short.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// Binds with port 0, left so by the memset, which makes the kernel choose a free one; getsockname
// then reads it back. Returns 0 on failure. The port is released before returning, so it is not
// reserved and another process may take it.
std::uint16_t UnusedLoopbackPort(bool bUdp) {
  const int fd = ::socket(AF_INET, (bUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t nPort = 0;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0) {
    nPort = ntohs(sa.sin_port);
  }
  CloseFd(fd);
  return nPort;
}

}  // namespace platform
