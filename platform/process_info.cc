/*
 * Looks up a process by pid in /proc, through its exe link or its comm file; each failure becomes
 * an empty string, so the cause is lost.
 */
#include "platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

std::string ExecutablePathOf(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  // readlink writes no terminating null, so n alone gives the length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  // An executable replaced or removed while running reads "… (deleted)".
  constexpr char kDeleted[] = " (deleted)";
  constexpr std::size_t kDeletedSize = sizeof kDeleted - 1;
  // "/bin/a (deleted)" has 16 characters and is cut to 6; a file really named that way is cut too.
  if (path.size() > kDeletedSize && path.compare(path.size() - kDeletedSize, kDeletedSize, kDeleted) == 0) {
    path.resize(path.size() - kDeletedSize);
  }
  return path;
}

std::string CommandNameOf(std::uint32_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/comm";
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::string();
  // One read is enough: 15 bytes and a newline fit easily.
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::string();
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace platform
