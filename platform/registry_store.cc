#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/file.h"

namespace platform {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Upper-casing of ASCII and Latin-1 letters in UTF-8, as Windows compares
// names: a-z, and U+00E0..U+00FE without the division sign (two bytes C3 xx,
// of which the second is folded). Both forms have the same length, so names
// compare byte by byte. 0xC3 is never a continuation byte, so looking back
// one byte is enough.
unsigned char FoldAt(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (i > 0 && static_cast<unsigned char>(s[i - 1]) == 0xC3 && c >= 0xA0 && c <= 0xBE && c != 0xB7) {
    return static_cast<unsigned char>(c - 0x20);
  }
  return c;
}

int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldAt(a, i);
    const unsigned char y = FoldAt(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string Fold(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(FoldAt(s, i));
  return out;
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

// --- UTF-8 and UTF-16LE, strict: the text form is used only where it gives
// back exactly the same bytes.

// Decodes into *out, or only checks when out is null.
bool DecodeUtf8(std::string_view s, std::u32string* out) {
  if (out != nullptr) out->clear();
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (out != nullptr) out->push_back(cp);
    i += len;
  }
  return true;
}

void EncodeUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void PutUnit(char16_t u, std::string* out) {
  out->push_back(static_cast<char>(u & 0xFF));
  out->push_back(static_cast<char>(u >> 8));
}

// UTF-8 text to the bytes of a REG_SZ: UTF-16LE with its terminating null.
bool TextToStringData(std::string_view text, std::string* data) {
  std::u32string cps;
  if (!DecodeUtf8(text, &cps)) return false;
  data->clear();
  for (char32_t cp : cps) {
    if (cp == 0) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutUnit(static_cast<char16_t>(0xD800 + (cp >> 10)), data);
      PutUnit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)), data);
    } else {
      PutUnit(static_cast<char16_t>(cp), data);
    }
  }
  PutUnit(0, data);
  return true;
}

// The bytes of a REG_SZ as UTF-8 text, when they are exactly what
// TextToStringData gives for some one-line text.
bool StringDataToText(std::string_view data, std::string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const std::size_t units = data.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  };
  if (unit(units - 1) != 0) return false;
  text->clear();
  for (std::size_t i = 0; i + 1 < units; ++i) {
    char16_t u = unit(i);
    char32_t cp = u;
    if (u == 0 || u == u'\r' || u == u'\n') return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= units) return false;
      char16_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    EncodeUtf8(cp, text);
  }
  return true;
}

// --- Lines of the text.

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

const char kHexDigits[] = "0123456789abcdef";

void AppendHexList(std::string_view data, std::string* out) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out->push_back(',');
    unsigned char b = static_cast<unsigned char>(data[i]);
    out->push_back(kHexDigits[b >> 4]);
    out->push_back(kHexDigits[b & 15]);
  }
}

void AppendHex32(std::uint32_t v, bool pad, std::string* out) {
  bool started = pad;
  for (int shift = 28; shift >= 0; shift -= 4) {
    char d = kHexDigits[(v >> shift) & 15];
    if (started || d != '0' || shift == 0) {
      out->push_back(d);
      started = true;
    }
  }
}

void AppendValueLine(const RegistryValue& v, std::string* out) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(v.name, out);
  }
  out->push_back('=');
  std::string text;
  if (v.type == 1 && StringDataToText(v.data, &text)) {
    AppendQuoted(text, out);
  } else if (v.type == 4 && v.data.size() == 4) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
    out->append("dword:");
    AppendHex32(n, true, out);
  } else if (v.type == 3) {
    out->append("hex:");
    AppendHexList(v.data, out);
  } else {
    out->append("hex(");
    AppendHex32(v.type, false, out);
    out->append("):");
    AppendHexList(v.data, out);
  }
  out->push_back('\n');
}

void FormatKey(const RegistryNode& key, const std::string& path, std::string* out) {
  out->append("\n[").append(path).append("]\n");
  for (const auto& v : key.values) AppendValueLine(v, out);
  for (const auto& sub : key.subkeys) FormatKey(sub, path + "\\" + sub.name, out);
}

// A cursor over one line.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  void SkipBlanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool Take(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  // A quoted string with \\ and \" escapes.
  bool QuotedString(std::string* out) {
    if (!Take("\"")) return false;
    out->clear();
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i >= s.size() || (s[i] != '\\' && s[i] != '"')) return false;
        c = s[i++];
      }
      out->push_back(c);
    }
    return false;  // no closing quote
  }
  bool HexNumber(std::size_t max_digits, std::uint32_t* out) {
    std::size_t digits = 0;
    std::uint32_t n = 0;
    while (i < s.size() && digits < max_digits + 1) {
      char c = s[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) break;
      n = (n << 4) | static_cast<std::uint32_t>(d);
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > max_digits) return false;
    *out = n;
    return true;
  }
  bool HexBytes(std::string* out) {
    out->clear();
    SkipBlanks();
    if (AtEnd()) return true;
    for (;;) {
      std::uint32_t b;
      SkipBlanks();
      if (!HexNumber(2, &b)) return false;
      out->push_back(static_cast<char>(b));
      SkipBlanks();
      if (AtEnd()) return true;
      if (!Take(",")) return false;
    }
  }
};

bool ParseValueLine(std::string_view line, RegistryValue* v) {
  Cursor c{line};
  if (c.Take("@")) {
    v->name.clear();
  } else if (!c.QuotedString(&v->name) || v->name.empty()) {
    // An empty quoted name would be a second spelling of "@".
    return false;
  }
  if (!DecodeUtf8(v->name, nullptr)) return false;
  c.SkipBlanks();
  if (!c.Take("=")) return false;
  c.SkipBlanks();
  if (c.s.substr(c.i, 1) == "\"") {
    std::string text;
    if (!c.QuotedString(&text)) return false;
    c.SkipBlanks();
    if (!c.AtEnd()) return false;
    v->type = 1;
    return TextToStringData(text, &v->data);
  }
  if (c.Take("dword:")) {
    std::uint32_t n;
    if (!c.HexNumber(8, &n)) return false;
    c.SkipBlanks();
    if (!c.AtEnd()) return false;
    v->type = 4;
    v->data.clear();
    for (int k = 0; k < 4; ++k) v->data.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    return true;
  }
  if (c.Take("hex:")) {
    v->type = 3;
    return c.HexBytes(&v->data);
  }
  if (c.Take("hex(")) {
    if (!c.HexNumber(8, &v->type) || !c.Take("):")) return false;
    return c.HexBytes(&v->data);
  }
  return false;  // "-" (deletion) and anything else: not a stored value
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the store file into *root. *missing tells a store that is not there.
bool ReadStoreFile(const std::string& path, RegistryNode* root, bool* missing, struct stat* st) {
  *root = RegistryNode();
  *missing = false;
  File f;
  // Never through a link: the store is a plain file that is replaced by rename.
  if (!f.Open(path, File::Mode::kRead)) {
    *missing = f.last_error() == ENOENT;
    return *missing;
  }
  if (st != nullptr && ::fstat(f.fd(), st) != 0) return false;
  std::string text;
  if (!f.ReadAll(&text)) return false;
  return ParseRegistryText(text, root);
}

// A value given twice in a text (hand edits, or two spellings of one key's
// section) is one value: the last data wins, at the place of the first. One
// pass with an index, so big stores parse in linear time.
struct FoldedHash {
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < s.size(); ++i) h = h * 131 + FoldAt(s, i);
    return h;
  }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return RegistryNamesEqual(a, b); }
};

bool HasRepeatedNames(const std::vector<RegistryValue>& values) {
  std::unordered_set<std::string_view, FoldedHash, FoldedEqual> seen;
  seen.reserve(values.size());
  for (const auto& v : values) {
    if (!seen.insert(v.name).second) return true;
  }
  return false;
}

void MergeRepeatedValues(RegistryNode* key) {
  if (key->values.size() > 1 && HasRepeatedNames(key->values)) {
    std::unordered_map<std::string, std::size_t> first;
    std::vector<RegistryValue> merged;
    merged.reserve(key->values.size());
    for (auto& v : key->values) {
      auto [it, fresh] = first.emplace(Fold(v.name), merged.size());
      if (fresh) {
        merged.push_back(std::move(v));
      } else {
        merged[it->second].type = v.type;
        merged[it->second].data = std::move(v.data);
      }
    }
    key->values = std::move(merged);
  }
  for (auto& sub : key->subkeys) MergeRepeatedValues(&sub);
}

}  // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareFolded(a, b) == 0;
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
    const RegistryNode* next = nullptr;
    for (const auto& sub : key->subkeys) {
      if (RegistryNamesEqual(sub.name, name)) {
        next = &sub;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    key = next;
  }
  return key;
}

RegistryNode* RegistryNode::Create(std::string_view path) {
  std::vector<std::string_view> names;
  if (!SplitPath(path, &names)) return nullptr;
  RegistryNode* key = this;
  for (std::string_view name : names) {
    auto it = std::lower_bound(key->subkeys.begin(), key->subkeys.end(), name,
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
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if (RegistryNamesEqual(it->name, name)) {
      subkeys.erase(it);
      return true;
    }
  }
  return false;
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

bool RegistryNode::RemoveValue(std::string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (RegistryNamesEqual(it->name, name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

std::string FormatRegistryText(const RegistryNode& root) {
  std::string out(kHeader);
  out.push_back('\n');
  if (!root.values.empty()) {
    out.append("\n[]\n");
    for (const auto& v : root.values) AppendValueLine(v, &out);
  }
  for (const auto& sub : root.subkeys) FormatKey(sub, sub.name, &out);
  return out;
}

bool ParseRegistryText(std::string_view text, RegistryNode* root) {
  *root = RegistryNode();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(text);
  bool ok = true;
  bool header_seen = false;
  RegistryNode* key = nullptr;  // the section being read; null before the first
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = TrimBlanks(lines[n]);
    if (line.empty() || line.front() == ';') continue;
    if (!header_seen) {
      header_seen = true;
      if (line == kHeader) continue;
      ok = false;  // not a store written here; read what parses all the same
    }
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      std::string_view path =
          close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
      // "[-KEY]" deletes a key in an import file; it has no place in a store.
      if (close != line.size() - 1 || (!path.empty() && path.front() == '-')) {
        ok = false;
        key = nullptr;
        continue;
      }
      key = root->Create(path);
      if (key == nullptr) ok = false;
      continue;
    }
    // A value, perhaps continued over several lines ending with a backslash.
    std::string joined(line);
    while (!joined.empty() && joined.back() == '\\' && n + 1 < lines.size()) {
      joined.pop_back();
      joined.append(TrimBlanks(lines[++n]));
    }
    RegistryValue v;
    if (key == nullptr || !ParseValueLine(joined, &v)) {
      ok = false;
      continue;
    }
    key->values.push_back(std::move(v));
  }
  MergeRepeatedValues(root);
  return ok;
}

bool RegistryStore::Read(RegistryNode* root) const {
  bool missing;
  return ReadStoreFile(path_, root, &missing, nullptr);
}

bool RegistryStore::IsWritable() const {
  RegistryNode root;
  if (!Read(&root)) return false;
  // Replacing the store needs its folder; a store that exists must itself be
  // writable too, or a rename would get round its permissions.
  if (!platform::IsWritable(FolderOf(path_))) return false;
  return !FileExists(path_) || platform::IsWritable(path_);
}

bool RegistryStore::Change(const std::function<bool(RegistryNode& root)>& edit) {
  const std::string folder = FolderOf(path_);
  if (!MakeDirectories(folder)) return false;
  if (FileExists(path_) && !platform::IsWritable(path_)) return false;

  // The lock lives in a file of its own: the store itself is replaced, so a
  // lock on it would be a lock on a file that is about to go. Anyone who may
  // read the lock file may lock it.
  File lock;
  const std::string lock_path = path_ + ".lock";
  if (!lock.Open(lock_path, File::Mode::kCreate, 0666) && !lock.Open(lock_path, File::Mode::kRead)) {
    return false;
  }
  if (!lock.LockExclusive()) return false;

  // Re-read under the lock: the change applies to the latest version, so
  // concurrent writers lose no update.
  RegistryNode root;
  bool missing;
  struct stat st;
  if (!ReadStoreFile(path_, &root, &missing, &st)) return false;  // damaged: never rewritten
  if (!edit(root)) return false;
  const std::string text = FormatRegistryText(root);

  // We hold the lock, so a temporary file of this name is a leftover of a
  // writer that died; it is replaced.
  const std::string tmp_path = path_ + ".tmp";
  ::unlink(tmp_path.c_str());
  int fd;
  do {
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool written = true;
  if (!missing) {
    // The replacement keeps the store's permissions and, where we may, its owner.
    written = ::fchmod(fd, st.st_mode & 07777) == 0;
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) written = false;
    }
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (written && left > 0) {
    ssize_t r = ::write(fd, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      written = false;
      break;
    }
    p += r;
    left -= static_cast<std::size_t>(r);
  }
  // On disk before it replaces the store: a crash then leaves the old or the
  // new version, never an empty file.
  if (written && ::fsync(fd) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(tmp_path.c_str());
    return false;
  }

  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(HookMutex());
    hook = Hook();
  }
  if (hook) hook();

  if (::rename(tmp_path.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  return true;
}

void RegistryStore::SetBeforeReplaceHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace platform
