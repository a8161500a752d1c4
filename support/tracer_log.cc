#include "support/tracer_log.h"

#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/registry.h"
#include "support/text.h"

namespace support {

namespace {

constexpr char16_t kSwitchKey[] = u"Software\\Vandrel\\autsw\\tracer\\log";
constexpr char16_t kSwitchValue[] = u"Log";
constexpr char16_t kFileName[] = u"ComonTracerConfig.log";

}  // namespace

CCommonTracerLog::CCommonTracerLog() { Initialize(); }

CCommonTracerLog::~CCommonTracerLog() { CloseFile(); }

CCommonTracerLog& CCommonTracerLog::Instance() {
  // Built on first use (at library load, see tracer_log_load.cc), under the
  // thread-safe initialisation of statics, and never destroyed; only the
  // file is closed when the process ends or the library is unloaded.
  static CCommonTracerLog* const instance = [] {
    auto* log = new CCommonTracerLog();
    // A registry store that cannot be changed is said so in the file too;
    // the registry has sent it to the debug output already. Only this
    // instance, which is never destroyed, may be kept by the registry.
    SetRegistryReportSink([log](const std::u16string& message) {
      std::lock_guard<std::recursive_mutex> lock(log->m_mutex);
      if (log->m_bEnabled) log->WriteLine(ToUtf8(message));
    });
    return log;
  }();
  static const struct Closer {
    ~Closer() { instance->CloseFile(); }
  } closer;
  return *instance;
}

void CCommonTracerLog::ResetInstance() {
  CCommonTracerLog& log = Instance();
  std::lock_guard<std::recursive_mutex> lock(log.m_mutex);
  log.CloseFile();
  log.m_nLine = 0;
  log.m_bEnabled = false;
  log.m_strPath.clear();
  log.m_bOpenedBefore = false;
  log.Initialize();
}

void CCommonTracerLog::Initialize() {
  const std::u16string base = FromUtf8(platform::TempFolder());
  // Log/TRACER when Log exists or could be made, else Log (where every open
  // then fails and messages reach the debug output only).
  m_strPath = base + u"/Log";
  bool bUsable = CreateFolder(m_strPath, true);
  if (bUsable) {
    m_strPath = base + u"/Log/TRACER";
    bUsable = CreateFolder(m_strPath, true);
  }
  // Another account's folder (or a link) where the log goes is refused; a
  // missing temp folder is no refusal and goes unsaid.
  std::string refusal;
  if (!bUsable) {
    const platform::FolderResult walk = platform::CheckFolder(ToUtf8(m_strPath), false);
    if (walk.check == platform::FolderCheck::kOtherAccount ||
        walk.check == platform::FolderCheck::kNotAFolder) {
      refusal = "CCommonTracerLog: the log folder " + walk.level + " is refused (" +
                platform::DescribeFolderCheck(walk.check) + "): messages reach the debug output only\r\n";
    }
  }

  CCommonRegistry reg;
  if (reg.Open(HKEY_LOCAL_MACHINE, kSwitchKey, false, false) && reg.ValueExists(kSwitchValue)) {
    // Whatever four or fewer bytes the value holds, of any type; the call's
    // own result does not matter.
    std::uint32_t number = 0;
    reg.GetDWORD(kSwitchValue, number, false);
    m_bEnabled = number != 0;
  }
  // Said once, as the log is asked for; the file never tells of it.
  if (m_bEnabled && !refusal.empty()) platform::OutputDebugText(refusal, platform::DebugPriority::kWarning);
}

void CCommonTracerLog::Write(std::u16string strMessage) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_bEnabled) return;
  const std::string text = ToUtf8(strMessage);
  platform::OutputDebugText(text);
  platform::OutputDebugText("\r\n");
  WriteLine(text);
}

void CCommonTracerLog::WriteLine(const std::string& text) {
  if (m_strPath.empty()) return;
  if (!EnsureOpen(m_strPath, kFileName)) return;
  ++m_nLine;
  // "%d\t%s\t\n" in text mode: the line feed is stored as CR LF, and any
  // line break inside the message is translated the same way.
  const std::string line =
      platform::ToTextMode(std::to_string(static_cast<std::int32_t>(m_nLine)) + "\t" + text + "\t\n");
  if (!m_file.Write(line.data(), line.size())) CloseFile();
}

void CCommonTracerLog::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_file.Close();
}

bool CCommonTracerLog::OpenFile(const std::u16string& strFolder, const std::u16string& strFileName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CloseFile();
  platform::File file;
  // Open without truncating, lock, then truncate: a second process must never
  // empty the file the first one is writing. The temp folder is everyone's:
  // neither the file nor its folder may be a link planted there.
  if (!file.OpenInFolder(ToUtf8(strFolder), ToUtf8(strFileName), platform::File::Mode::kCreate, 0644)) {
    return false;
  }
  if (!file.TryLockExclusive()) return false;
  if (!m_bOpenedBefore) {
    if (!file.Truncate(0)) return false;
  } else if (!file.SeekEnd()) {
    return false;
  }
  m_bOpenedBefore = true;
  m_file = std::move(file);
  return true;
}

bool CCommonTracerLog::EnsureOpen(const std::u16string& strFolder, const std::u16string& strFileName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_file.IsOpen()) return true;
  return OpenFile(strFolder, strFileName);
}

bool CCommonTracerLog::CreateFolder(const std::u16string& strPath, bool bCreate) {
  if (strPath.empty()) return false;
  const std::string path = ToUtf8(strPath);
  if (platform::IsDirectoryNoFollow(path)) return true;
  if (!bCreate) return false;
  return platform::MakeSharedDirectory(path);
}

bool CCommonTracerLog::RemoveLogFile(const std::u16string& strFolder, const std::u16string& strFileName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CloseFile();
  return platform::RemoveFile(ToUtf8(strFolder + u"/" + strFileName));
}

}  // namespace support
