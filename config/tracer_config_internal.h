// What the files of CCommonTracerConfigEx share among themselves: the
// stored tree's signature, reading the stored files, and the change lock
// around one change of the area. Not for use outside config/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/tracer_config.h"
#include "platform/file.h"
#include "support/text.h"

namespace config_internal {

inline constexpr char16_t kSignature[] = u"TRACE_CONFIG_EX";
inline constexpr char16_t kNoAppPath[] = u"Couldn't get App path for Tracer";

// Reads until n bytes arrived or the file ends; the count read.
inline std::size_t ReadUpTo(platform::File& file, void* buffer, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    long got = file.Read(out + done, n - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Opens a file for reading. A folder of that name is no file, although the
// system would open it.
inline bool OpenForRead(platform::File& file, const std::u16string& path) {
  std::string name = support::ToUtf8(path);
  return !platform::IsDirectory(name) && file.Open(name, platform::File::Mode::kRead);
}

// The change lock around one change of an area that other processes see; a
// private block (or an area being filled, which nobody sees yet) needs none.
class ChangeLock {
 public:
  ChangeLock(CCommonTracerConfigEx& config, bool bShared)
      : m_config(config), m_bHeld(bShared && config.LockSourceTable()), m_bMayChange(!bShared || m_bHeld) {}
  ~ChangeLock() {
    if (m_bHeld) m_config.UnlockSourceTable();
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  bool MayChange() const { return m_bMayChange; }

 private:
  CCommonTracerConfigEx& m_config;
  bool m_bHeld;
  bool m_bMayChange;
};

}  // namespace config_internal
