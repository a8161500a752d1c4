// The diagnostic log of the configuration code: switched on by the machine
// store's value "Log" under "Software\Vandrel\autsw\tracer\log", it copies
// every message to the debug output and writes it as a numbered line to
// "ComonTracerConfig.log" in the temp folder's Log/TRACER folder.
//
// One instance per process (Instance()), built when the library loads and
// usable from any static initialiser or destructor. It does not use the trace
// machinery, so it works while the configuration itself is being set up.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file.h"

namespace support {

class CCommonTracerLog {
 public:
  // Prepares the folders (at every load, whether the log is on or not) and
  // reads the switch; the switch is read here only.
  CCommonTracerLog();
  virtual ~CCommonTracerLog();
  CCommonTracerLog(const CCommonTracerLog&) = delete;
  CCommonTracerLog& operator=(const CCommonTracerLog&) = delete;

  // The process's instance: never destroyed, so that a message written from
  // a late static destructor is safe; its file is closed at exit.
  static CCommonTracerLog& Instance();
  // Drops the message when the log is off; otherwise sends it (and then
  // "\r\n") to the debug output and appends "<n>\t<message>\t" CR LF to the
  // file. A file that cannot be opened (another process holds it) leaves the
  // message in the debug output only; the next message tries again.
  void Write(std::u16string strMessage);

  void CloseFile();
  // Opens folder/name without sharing (an exclusive lock, never waiting).
  // The first open of this object empties the file; a reopen after a close
  // appends, so the lines already written stay.
  bool OpenFile(const std::u16string& strFolder, const std::u16string& strFileName);
  bool EnsureOpen(const std::u16string& strFolder, const std::u16string& strFileName);
  // Whether the folder exists, creating its last level when bCreate is set.
  // The temp folder is shared by every user: a link planted in place of a
  // folder does not count as one, and created folders are open to everyone
  // (with the sticky bit, as the temp folder itself).
  bool CreateFolder(const std::u16string& strPath, bool bCreate);
  bool RemoveLogFile(const std::u16string& strFolder, const std::u16string& strFileName);

  bool IsEnabled() const { return m_bEnabled; }
  const std::u16string& GetFolder() const { return m_strPath; }
  std::uint32_t GetLineCount() const { return m_nLine; }

 private:
  // Tests build the instance afresh through it (ResetInstance).
  friend class CCommonTracerLogTestHelper;
  // The instance built afresh, as at a new load (after the root, the switch
  // or the temp folder changed). Its line numbers start again at 1.
  static void ResetInstance();

  void Initialize();
  // The numbered line in the file, without the debug output.
  void WriteLine(const std::string& text);

  platform::File m_file;         // open log file, closed when not
  std::uint32_t m_nLine = 0;     // lines written by this object
  bool m_bEnabled = false;       // the switch, read at construction
  std::u16string m_strPath;      // the folder of the log file
  bool m_bOpenedBefore = false;  // the file was opened (and emptied) once already
  std::recursive_mutex m_mutex;  // Write may come from several threads
};

}  // namespace support
