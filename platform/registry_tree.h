// The key tree of a registry store: keys with their values and subkeys.
// Names are UTF-8 and compare without regard to case (Unicode's simple case
// folding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegistryValue {
  std::string name;  // empty: the default value ("@")
  std::uint32_t type = 0;
  std::string data;  // the value's bytes
};

// Whether two names are equal without regard to case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);
// The order of subkeys: negative, zero or positive as a sorts before, with
// or after b.
int CompareRegistryNames(std::string_view a, std::string_view b);
// A key for hashing a name: equal for names that RegistryNamesEqual holds
// equal, and only for those.
std::string RegistryNameKey(std::string_view name);
// A key path: names separated by single backslashes, no empty name, no line
// break, at most kMaxRegistryDepth names. The empty path is the key itself.
constexpr std::size_t kMaxRegistryDepth = 512;
bool IsValidRegistryPath(std::string_view path);

class RegistryNode {
 public:
  std::string name;
  std::vector<RegistryValue> values;  // in the order they were first set
  std::vector<RegistryNode> subkeys;  // sorted without regard to case

  // The key at a relative path ("" is this one); null when it is missing or
  // the path is not valid.
  RegistryNode* Find(std::string_view path);
  const RegistryNode* Find(std::string_view path) const;
  // The key at a relative path, created with every missing level; null for a
  // path that is not valid. Pointers into the tree may move.
  RegistryNode* Create(std::string_view path);
  // Removes the direct subkey of that name with all below it.
  bool RemoveSubKey(std::string_view name);

  const RegistryValue* FindValue(std::string_view name) const;
  // Replaces the value of the same name where it stands, or appends it.
  // False for a name that cannot be stored (a line break).
  bool SetValue(RegistryValue value);
  // SetValue for each in turn, in time linear in the values (copies of big
  // keys). False when a name cannot be stored; the others are set.
  bool SetValues(std::vector<RegistryValue> list);
  bool RemoveValue(std::string_view name);
};

}  // namespace platform
