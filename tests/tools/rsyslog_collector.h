// A real rsyslogd (Debian's rsyslog package) as the collector of the
// forwarder's tests and benchmarks: run in the foreground with a
// configuration and work folder of its own, listening on loopback TCP and
// UDP ports and on a Unix datagram socket, each input written to its own
// file with the RFC 5424 template (structured data kept).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/socket.h"

namespace fwdtest {

inline constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";

class RsyslogCollector {
 public:
  // bCountOnly: each record is written as its MSGID and a line feed only
  // (two bytes), so that a benchmark can count records by the file's size.
  explicit RsyslogCollector(std::string strDir, bool bCountOnly = false)
      : m_strDir(std::move(strDir)), m_bCountOnly(bCountOnly) {}
  ~RsyslogCollector() { Stop(); }
  RsyslogCollector(const RsyslogCollector&) = delete;
  RsyslogCollector& operator=(const RsyslogCollector&) = delete;

  // Starts rsyslogd and waits until all three inputs listen. The ports are
  // chosen at the first start and kept for restarts.
  bool Start(std::string* pError) {
    if (m_pid > 0) return true;
    std::error_code ec;
    std::filesystem::create_directories(m_strDir + "/work", ec);
    // TCP: the first start lets rsyslogd choose and say (port 0 and its
    // port file); restarts ask for the same port again.
    if (m_nUdpPort == 0) m_nUdpPort = platform::UnusedLoopbackPort(true);
    std::filesystem::remove(m_strDir + "/log.sock", ec);
    std::filesystem::remove(m_strDir + "/tcpport", ec);
    WriteConfig();
    m_pid =
        platform::SpawnProcess(kRsyslogd, {"-n", "-f", m_strDir + "/rsyslog.conf", "-i", m_strDir + "/pid"});
    if (m_pid <= 0) {
      *pError = std::string("cannot start ") + kRsyslogd + " (Debian package rsyslog)";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Ready()) {
      if (std::chrono::steady_clock::now() > end || platform::WaitProcess(m_pid, 0) != -1) {
        *pError = "rsyslogd did not start listening on 127.0.0.1:" + std::to_string(m_nTcpPort) + " (TCP), " +
                  std::to_string(m_nUdpPort) + " (UDP) and " + UnixPath();
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Stops rsyslogd (SIGTERM) and waits until it has ended.
  void Stop() {
    if (m_pid <= 0) return;
    platform::KillProcess(m_pid, platform::kSigTerm);
    if (platform::WaitProcess(m_pid, 30000) == -1) {
      platform::KillProcess(m_pid, platform::kSigKill);
      platform::WaitProcess(m_pid);
    }
    m_pid = -1;
  }

  std::uint16_t TcpPort() const { return m_nTcpPort; }
  std::uint16_t UdpPort() const { return m_nUdpPort; }
  std::string UnixPath() const { return m_strDir + "/log.sock"; }
  std::string Tcp() const { return "tcp://127.0.0.1:" + std::to_string(m_nTcpPort); }
  std::string Udp() const { return "udp://127.0.0.1:" + std::to_string(m_nUdpPort); }
  std::string Unix() const { return "unix:" + UnixPath(); }
  // The file of one input: "tcp", "udp" or "unix".
  std::string OutputPath(const std::string& strInput) const { return m_strDir + "/" + strInput + ".log"; }
  std::string Output(const std::string& strInput) const {
    std::ifstream in(OutputPath(strInput), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void WriteConfig() const {
    const std::string d = m_strDir;
    std::ofstream out(d + "/rsyslog.conf", std::ios::trunc);
    out << "global(workDirectory=\"" << d << "/work\" maxMessageSize=\"256k\")\n"
        << "module(load=\"imtcp\")\n"
        << "module(load=\"imudp\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "template(name=\"count\" type=\"string\" string=\"%msgid%\\n\")\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << m_nTcpPort << "\" listenPortFileName=\""
        << d << "/tcpport\" ruleset=\"tcp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << m_nUdpPort
        << "\" rcvbufSize=\"8m\" ruleset=\"udp\")\n"
        << "input(type=\"imuxsock\" socket=\"" << d
        << "/log.sock\" useSpecialParser=\"off\" parseHostname=\"on\" ignoreTimestamp=\"off\""
           " ratelimit.interval=\"0\" ruleset=\"unix\")\n";
    const char* tmpl = m_bCountOnly ? "count" : "RSYSLOG_SyslogProtocol23Format";
    for (const char* input : {"tcp", "udp", "unix"}) {
      out << "ruleset(name=\"" << input << "\") { action(type=\"omfile\" file=\"" << d << "/" << input
          << ".log\" template=\"" << tmpl << "\") }\n";
    }
  }

  bool Ready() {
    std::error_code ec;
    if (!std::filesystem::exists(UnixPath(), ec)) return false;
    if (m_nTcpPort == 0) {
      std::ifstream port(m_strDir + "/tcpport");
      unsigned n = 0;
      if (!(port >> n) || n == 0 || n > 65535) return false;
      m_nTcpPort = static_cast<std::uint16_t>(n);
    }
    return Bound("/proc/net/tcp", m_nTcpPort, " 0A ") && Bound("/proc/net/udp", m_nUdpPort, " ");
  }

  // Whether a socket is bound to 127.0.0.1 and the port (the tables list
  // "0100007F:PORT" in hexadecimal; TCP listeners are in state 0A).
  static bool Bound(const char* strTable, std::uint16_t nPort, const char* strState) {
    std::ifstream in(strTable);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X ", static_cast<unsigned>(nPort));
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(want);
      // local address, remote address, state
      if (at != std::string::npos && line.compare(at + 14, 14, "00000000:0000 ") == 0 &&
          line.compare(at + 27, std::string(strState).size(), strState) == 0) {
        return true;
      }
    }
    return false;
  }

  std::string m_strDir;
  bool m_bCountOnly;
  int m_pid = -1;
  std::uint16_t m_nTcpPort = 0;
  std::uint16_t m_nUdpPort = 0;
};

}  // namespace fwdtest
