// What the configuration finds stored, read by tracectl as the configuration
// reads it: the tree files (traceconfig.dat) and the settings a new area
// starts with.
#pragma once

#include <string>

#include "config/tracer_config.h"

namespace tracectl {

// The tree's file in the application folder, and the one in the temp folder
// that the configuration falls back to.
std::string PrimaryConfigFile(const CCommonTracerConfigEx& config);
std::string FallbackConfigFile();

// A "traceconfig.dat" as the configuration would find it.
struct ConfigFile {
  std::string path;
  bool readable = false;  // it opens for reading, so the configuration takes it
  bool valid = false;     // its header is accepted and it is complete
  std::string problem;    // why it is not valid
  bool rootless = false;  // its header is accepted, but it leaves the table without a root
  std::string bytes;
};

ConfigFile InspectConfigFile(const std::string& path);

// The two places of the stored tree; the configuration loads the first that opens.
struct StoredTree {
  ConfigFile primary;
  ConfigFile fallback;
  const ConfigFile* Used() const {
    if (primary.readable) return &primary;
    if (fallback.readable) return &fallback;
    return nullptr;
  }
};

StoredTree InspectStoredTree(const CCommonTracerConfigEx& config);

// Whether the file holds the tree of the table now (the bytes after its header).
bool FileHoldsTable(const std::string& path, const CCommonAllocationTable* table);

// The settings a new area starts with, found as the configuration finds them.
struct StoredSettings {
  std::string from;  // "settings file", "user registry" or "defaults"
  std::string where;
  TRACE_CONFIG_SETTINGS block;
};

StoredSettings ReadStoredSettings();

// The settings block of the configuration as it holds it now.
TRACE_CONFIG_SETTINGS SettingsOf(const CCommonTracerConfigEx& config);

}  // namespace tracectl
