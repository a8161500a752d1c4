#include "platform/registry_tree.h"

#include <algorithm>
#include <unordered_map>

#include "platform/case_fold.h"

namespace platform {

namespace {

// Names compare by Unicode's simple case folding, code point by code point.
// The order of subkeys is that of the folded names with the ASCII and
// Latin-1 letters in their upper-case form, as stores have always been
// sorted (folded names hold no upper-case letters, so this keeps the order
// one to one). A byte that is no UTF-8 stands for itself, after every
// character.
struct FoldCursor {
  std::string_view s;
  std::size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  char32_t Next() {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      return c >= 'a' && c <= 'z' ? c - 0x20 : c;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    if (len == 0 || i + len > s.size() || c > 0xF4) {
      ++i;
      return 0x110000 + c;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        ++i;
        return 0x110000 + c;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    char32_t f = SimpleCaseFold(cp);
    if ((f >= 'a' && f <= 'z') || (f >= 0xE0 && f <= 0xFE && f != 0xF7)) f -= 0x20;
    return f;
  }
};

int CompareFolded(std::string_view a, std::string_view b) {
  FoldCursor x{a}, y{b};
  while (!x.AtEnd() && !y.AtEnd()) {
    const char32_t p = x.Next();
    const char32_t q = y.Next();
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.AtEnd() && y.AtEnd()) return 0;
  return x.AtEnd() ? -1 : 1;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Splits a key path at its backslashes.
bool SplitPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (path.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty() || HasLineBreak(name)) return false;
    names->push_back(name);
    if (names->size() > kMaxRegistryDepth) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) { return CompareFolded(a, b) == 0; }

int CompareRegistryNames(std::string_view a, std::string_view b) { return CompareFolded(a, b); }

std::string RegistryNameKey(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 4);
  FoldCursor c{s};
  while (!c.AtEnd()) {
    const char32_t cp = c.Next();
    out.append(reinterpret_cast<const char*>(&cp), sizeof cp);
  }
  return out;
}

bool IsValidRegistryPath(std::string_view path) {
  std::vector<std::string_view> names;
  return SplitPath(path, &names);
}

RegistryNode* RegistryNode::Find(std::string_view path) {
  return const_cast<RegistryNode*>(static_cast<const RegistryNode*>(this)->Find(path));
}

const RegistryNode* RegistryNode::Find(std::string_view path) const {
  std::vector<std::string_view> names;
  if (!SplitPath(path, &names)) return nullptr;
  const RegistryNode* key = this;
  for (std::string_view name : names) {
    // Subkeys are kept sorted (Create inserts in order, parsing goes through Create).
    auto it = std::lower_bound(
        key->subkeys.begin(), key->subkeys.end(), name,
        [](const RegistryNode& n, std::string_view x) { return CompareFolded(n.name, x) < 0; });
    if (it == key->subkeys.end() || CompareFolded(it->name, name) != 0) return nullptr;
    key = &*it;
  }
  return key;
}

RegistryNode* RegistryNode::Create(std::string_view path) {
  std::vector<std::string_view> names;
  if (!SplitPath(path, &names)) return nullptr;
  RegistryNode* key = this;
  for (std::string_view name : names) {
    auto it = std::lower_bound(
        key->subkeys.begin(), key->subkeys.end(), name,
        [](const RegistryNode& n, std::string_view x) { return CompareFolded(n.name, x) < 0; });
    if (it == key->subkeys.end() || CompareFolded(it->name, name) != 0) {
      RegistryNode fresh;
      fresh.name = std::string(name);
      it = key->subkeys.insert(it, std::move(fresh));
    }
    key = &*it;
  }
  return key;
}

bool RegistryNode::RemoveSubKey(std::string_view name) {
  auto it = std::lower_bound(
      subkeys.begin(), subkeys.end(), name,
      [](const RegistryNode& n, std::string_view x) { return CompareFolded(n.name, x) < 0; });
  if (it == subkeys.end() || CompareFolded(it->name, name) != 0) return false;
  subkeys.erase(it);
  return true;
}

const RegistryValue* RegistryNode::FindValue(std::string_view name) const {
  for (const auto& v : values) {
    if (RegistryNamesEqual(v.name, name)) return &v;
  }
  return nullptr;
}

bool RegistryNode::SetValue(RegistryValue value) {
  if (HasLineBreak(value.name)) return false;
  for (auto& v : values) {
    if (RegistryNamesEqual(v.name, value.name)) {
      // The name keeps the spelling it was first given, as the key does.
      v.type = value.type;
      v.data = std::move(value.data);
      return true;
    }
  }
  values.push_back(std::move(value));
  return true;
}

bool RegistryNode::SetValues(std::vector<RegistryValue> list) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(values.size() + list.size());
  for (std::size_t i = 0; i < values.size(); ++i) index.emplace(RegistryNameKey(values[i].name), i);
  bool all = true;
  for (auto& value : list) {
    if (HasLineBreak(value.name)) {
      all = false;
      continue;
    }
    auto [it, fresh] = index.emplace(RegistryNameKey(value.name), values.size());
    if (fresh) {
      values.push_back(std::move(value));
    } else {
      values[it->second].type = value.type;
      values[it->second].data = std::move(value.data);
    }
  }
  return all;
}

bool RegistryNode::RemoveValue(std::string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (RegistryNamesEqual(it->name, name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace platform
