#include "tools/tracectl/stored_config.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/file.h"
#include "platform/paths.h"
#include "support/registry.h"
#include "support/text.h"
#include "tools/tracectl/command_support.h"

namespace tracectl {

using support::CCommonRegistry;
using support::HKEY_CURRENT_USER;

namespace {

std::string ConfigFileIn(const std::string& folder) { return folder + "/" + U8(kConfigFileName); }

// At most `limit` bytes from the start of a file. Anyone may put files into
// the temp folder and the settings folder, so a file found there is read only
// as far as a real one goes, as the library reads it.
bool ReadHead(platform::File& file, std::size_t limit, std::string* out) {
  out->clear();
  char buf[8192];
  while (out->size() < limit) {
    long n = file.Read(buf, std::min(sizeof buf, limit - out->size()));
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string PrimaryConfigFile(const CCommonTracerConfigEx& config) {
  return ConfigFileIn(U8(config.GetAppPath()));
}
std::string FallbackConfigFile() { return ConfigFileIn(platform::TempFolder()); }

ConfigFile InspectConfigFile(const std::string& path) {
  ConfigFile file;
  file.path = path;
  platform::File in;
  // A folder of that name is no file: the configuration passes it over.
  if (platform::IsDirectory(path) || !in.Open(path, platform::File::Mode::kRead)) return file;
  file.readable = true;
  // One byte more than a stored tree tells a longer file.
  if (!ReadHead(in, kConfigFileSize + 1, &file.bytes)) {
    file.problem = "it cannot be read";
    return file;
  }
  if (file.bytes.size() < sizeof(TRACE_CONFIG_HEADER)) {
    file.problem = "it is too short to hold a header";
    return file;
  }
  TRACE_CONFIG_HEADER header;
  std::memcpy(&header, file.bytes.data(), sizeof header);
  std::u16string signature(header.szSignature,
                           support::BoundedLength(header.szSignature, std::size(header.szSignature)));
  if (signature != u"TRACE_CONFIG_EX") {
    file.problem = "it is not a trace configuration file";
    return file;
  }
  if (header.dwVersion != kConfigVersion) {
    file.problem = "it has version " + std::to_string(header.dwVersion) + ", not 1";
    return file;
  }
  // What the configuration would find at the root's bit (zeros beyond a
  // short file, in a new area): without it the file does not load.
  constexpr std::size_t kRootWord =
      sizeof(TRACE_CONFIG_HEADER) + offsetof(CCommonAllocationTable, m_adwBitmap);
  std::uint32_t root_word = 0;
  if (file.bytes.size() >= kRootWord + sizeof root_word) {
    std::memcpy(&root_word, file.bytes.data() + kRootWord, sizeof root_word);
  }
  file.rootless = (root_word & 1u) == 0;
  if (file.bytes.size() > kConfigFileSize) {
    file.problem = "it has more than " + std::to_string(kConfigFileSize) + " bytes";
    return file;
  }
  if (file.bytes.size() != kConfigFileSize) {
    file.problem =
        "it has " + std::to_string(file.bytes.size()) + " bytes, not " + std::to_string(kConfigFileSize);
    return file;
  }
  if (file.rootless) {
    file.problem = "it holds no root source (slot 0 is not in use), so no source can be found in it";
    return file;
  }
  file.valid = true;
  return file;
}

StoredTree InspectStoredTree(const CCommonTracerConfigEx& config) {
  StoredTree tree;
  if (!config.GetAppPath().empty()) tree.primary = InspectConfigFile(PrimaryConfigFile(config));
  tree.fallback = InspectConfigFile(FallbackConfigFile());
  return tree;
}

bool FileHoldsTable(const std::string& path, const CCommonAllocationTable* table) {
  ConfigFile file = InspectConfigFile(path);
  return file.valid && table != nullptr &&
         std::memcmp(file.bytes.data() + sizeof(TRACE_CONFIG_HEADER), table, kConfigFileDataSize) == 0;
}

StoredSettings ReadStoredSettings() {
  StoredSettings stored;
  // Read as a new area reads it.
  if (CCommonTracerConfigEx::ReadSettingsFile(stored.block)) {
    stored.from = "settings file";
    stored.where = U8(CCommonTracerConfigEx::GetSettingsFilePath());
    return stored;
  }
  stored.block = CCommonTracerConfigEx::DefaultSettings();
  CCommonRegistry key;
  std::u16string trace_key = std::u16string(kTracerKey) + u"\\" + kTracerSettingsSubKey;
  TRACE_CONFIG_SETTINGS value = stored.block;
  std::uint32_t size = sizeof value;
  if (key.Open(HKEY_CURRENT_USER, trace_key.c_str(), false, false) &&
      key.GetBinary(kTracerSettingsValue, &value, size)) {
    stored.block = value;
    stored.from = "user registry";
    stored.where = platform::UserRegistryFile();
    return stored;
  }
  stored.from = "defaults";
  return stored;
}

TRACE_CONFIG_SETTINGS SettingsOf(const CCommonTracerConfigEx& config) {
  return TRACE_CONFIG_SETTINGS{config.GetOutputIndex(),
                               config.GetFileCount(),
                               config.GetMaxFileSize(),
                               config.GetQueueLimit(),
                               static_cast<std::uint8_t>(config.IsSynchronous() ? 1 : 0),
                               {0, 0, 0}};
}

}  // namespace tracectl
