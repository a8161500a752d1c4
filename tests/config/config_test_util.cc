/*
 * Supports the configuration tests by writing and reading registry values, turning settings into
 * raw bytes for comparison, and recording diagnostic messages. Messages of this process reach a
 * LogCapture through the debug output hook; those of a child go to a file that ReadChildLog splits
 * up. Everything depends on the platform root in force at the call, so a test sets its root first,
 * then creates the LogCapture, then the configuration whose messages it wants.
 */
#include "config/config_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/test_util.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/text.h"
#include "support/tracer_log.h"
#include "tests/support/tracer_log_test_helper.h"

namespace cfgtest {

using support::CCommonRegistry;

std::string U8(std::u16string_view text) { return support::ToUtf8(text); }
std::u16string U16(std::string_view text) { return support::FromUtf8(text); }

std::u16string KeyPath(const TRACE_SOURCE* source) {
  std::u16string out;
  source->BuildKeyPath(out);
  return out;
}

std::string ChildKeys(const TRACE_SOURCE* source) {
  std::string out;
  int guard = 0;
  // The limit of 2000 steps exceeds the 1024 slots of a source table, so it cuts no sound list
  // short, yet a cyclic one still ends.
  for (TRACE_SOURCE* child = source->GetChild(); child != nullptr && guard < 2000;
       child = source->GetChild(child), ++guard) {
    if (!out.empty()) out += ",";
    // A key may fill all 4 units without a terminator, so its length is bounded by the field.
    out += U8(std::u16string_view(child->szKey, support::BoundedLength(child->szKey, 4)));
  }
  return out;
}

void SetRegString(support::HKEY root, const char16_t* key, const char16_t* name,
                  const std::u16string& value) {
  CCommonRegistry reg;
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(reg.Open(root, key, true, true));
  ASSERT_TRUE(reg.SetString(name, value));
}

void SetRegBinary(support::HKEY root, const char16_t* key, const char16_t* name, const std::string& bytes) {
  CCommonRegistry reg;
  ASSERT_TRUE(reg.Open(root, key, true, true));
  ASSERT_TRUE(reg.SetBinary(name, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

bool GetRegBinary(support::HKEY root, const char16_t* key, const char16_t* name, std::string* bytes) {
  CCommonRegistry reg;
  if (!reg.Open(root, key, false, false)) return false;
  std::string buffer(4096, '\0');
  // Goes in as the capacity and comes back as the value's length, to which the buffer is then cut.
  // The caller's string changes only on success.
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  if (!reg.GetBinary(name, buffer.data(), size)) return false;
  buffer.resize(size);
  *bytes = buffer;
  return true;
}

bool KeyExists(support::HKEY root, const char16_t* key) {
  CCommonRegistry reg;
  return reg.Open(root, key, false, false);
}

std::string Bytes(const TRACE_CONFIG_SETTINGS& block) {
  return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

std::string AreaSettingsBytes(const CCommonTracerConfigEx& config) {
  TRACE_CONFIG_SETTINGS block = Block(config.GetOutputIndex(), config.GetFileCount(), config.GetMaxFileSize(),
                                      config.GetQueueLimit(), config.IsSynchronous());
  return Bytes(block);
}

TRACE_CONFIG_SETTINGS Block(std::int32_t output, std::uint32_t files, std::uint32_t size, std::uint32_t limit,
                            bool synchronous) {
  TRACE_CONFIG_SETTINGS block;
  // Bytes that no field assignment covers must be zero too, because blocks are compared byte by
  // byte.
  std::memset(&block, 0, sizeof block);
  block.nOutputIndex = output;
  block.dwFileCount = files;
  block.dwMaxFileSize = size;
  block.dwQueueLimit = limit;
  block.bSynchronous = synchronous ? 1 : 0;
  return block;
}

void EnableLogSwitch() {
  CCommonRegistry reg;
  ASSERT_TRUE(reg.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log", true, true));
  ASSERT_TRUE(reg.SetDWORD(u"Log", 1));
}

LogCapture::LogCapture() {
  EnableLogSwitch();
  platform::SetDebugOutputHook([this](std::string_view text) {
    // Line ends arriving as a text of their own are dropped, so indexes count messages only.
    if (text != "\r\n") messages_.emplace_back(text);
  });
  support::CCommonTracerLogTestHelper::ResetInstance();
}

LogCapture::~LogCapture() {
  // The hook holds this object's address, so it must go before messages_ is destroyed.
  platform::SetDebugOutputHook(nullptr);
  support::CCommonTracerLogTestHelper::ResetInstance();
}

bool LogCapture::Contains(std::string_view message) const { return IndexOf(message) >= 0; }

int LogCapture::IndexOf(std::string_view message, int from) const {
  // A negative from turns into a huge index, so the loop is skipped and the result is -1, as for a
  // from past the end.
  for (std::size_t i = static_cast<std::size_t>(from); i < messages_.size(); ++i) {
    if (messages_[i] == message) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> LogCapture::StartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& m : messages_) {
    if (m.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
  }
  return out;
}

std::string ChildLogPath() { return platform::Root() + "/child-debug-output.txt"; }

std::string ChildLogEnv() { return "COMMONTRACER_DEBUG_OUTPUT=" + ChildLogPath(); }

std::vector<std::string> ReadChildLog() {
  std::string text = cttest::ReadFile(ChildLogPath());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // For "a\r\n\r\nb" the ends found are 1, 3 and 6: "a" is kept, the empty piece at 3 is
    // skipped, and "b" is kept without a line end. Start then becomes 8, past the text, and the
    // loop stops.
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

}  // namespace cfgtest
