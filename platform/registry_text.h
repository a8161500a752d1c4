// The text of a registry store: one file per root in the registry export
// format, editable by hand.
//
//   Windows Registry Editor Version 5.00
//
//   [SOFTWARE\VANDREL\AUTSW\TRACER]
//   "Path"="/opt/automation"
//   "Log"=dword:00000001
//   "SettingsEx"=hex:01,00,00,00
//   @=hex(2):41,00,00,00
//
// Key paths are relative to the store's root. A string value is written as
// text only when its bytes are exactly UTF-16LE text with one terminating
// null (and no line break); any other bytes of any type are written as hex(N),
// so every value comes back with the type and bytes it was given.
// A top-level key whose name begins with "-" is written "[\-name]", since
// "[-name]" would read as the deletion of a key.
//
// Files are UTF-8; a file with a UTF-16 byte-order mark (what a registry
// export usually is) is read as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry_tree.h"

namespace platform {

// Why a store cannot be used as it stands: the first line (from 1) that does
// not parse, or 0 for the file as a whole, and the reason.
struct RegistryProblem {
  std::size_t line = 0;
  std::string reason;
};

// The text of a tree, and a tree from a text. Parsing keeps what parses and
// returns false when any line did not (the first such line in *problem).
std::string FormatRegistryText(const RegistryNode& root);
bool ParseRegistryText(std::string_view text, RegistryNode* root, RegistryProblem* problem = nullptr);
// The bytes of a store file as UTF-8 text: UTF-16 (little or big endian)
// with a byte-order mark is converted, anything else is taken as it stands.
bool DecodeRegistryFile(std::string_view bytes, std::string* text, RegistryProblem* problem);

}  // namespace platform
