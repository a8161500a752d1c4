#include "tools/tracectl/command_support.h"

#include "platform/paths.h"
#include "support/text.h"
#include "tools/tracectl/values.h"

namespace tracectl {

using support::CCommonRegistry;
using support::HKEY;

std::string U8(const std::u16string& text) { return support::ToUtf8(text); }
std::string Show(const std::string& text) { return Printable(text); }
std::string Show(const std::u16string& text) { return Printable(U8(text)); }

void Say(Output* output, const std::string& line) { output->out += line + "\n"; }
int Fail(Output* output, const std::string& message) {
  output->err += "tracectl: " + message + "\n";
  return kExitFailed;
}

std::string DiagnosticLogFile() { return platform::TempFolder() + "/Log/TRACER/ComonTracerConfig.log"; }

bool ReadRegistryString(HKEY root, const char16_t* key_path, const char16_t* name, std::u16string* value) {
  CCommonRegistry key;
  if (!key.Open(root, key_path, false, false)) return false;
  return key.GetString(name, *value, false) && !value->empty();
}

void PathJson(JsonWriter& json, const char* key, const std::string& path) {
  if (path.empty()) {
    json.Key(key).Null();
  } else {
    json.Member(key, path);
  }
}

}  // namespace tracectl
