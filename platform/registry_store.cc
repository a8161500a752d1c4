#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/case_fold.h"
#include "platform/file.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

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

// A key for hashing: the folded code points, four bytes each.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 4);
  FoldCursor c{s};
  while (!c.AtEnd()) {
    const char32_t cp = c.Next();
    out.append(reinterpret_cast<const char*>(&cp), sizeof cp);
  }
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
  // "[-name]" would read as a deletion: a top-level name that begins with "-"
  // gets the leading backslash of a path from the root.
  out->append(path.front() == '-' ? "\n[\\" : "\n[").append(path).append("]\n");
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

// Why a quoted string did not parse, for the report.
const char* QuotedProblem(std::string_view s, std::size_t from) {
  for (std::size_t i = from + 1; i < s.size(); ++i) {
    if (s[i] == '"') return nullptr;
    if (s[i] == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
        return "a backslash inside quotes that is not written \\\\ (nor \\\" for a quote)";
      }
      ++i;
    }
  }
  return "no closing quote";
}

// A value line: nullptr when it parses, else why not.
const char* ParseValueLine(std::string_view line, RegistryValue* v) {
  Cursor c{line};
  if (c.Take("@")) {
    v->name.clear();
  } else if (!c.QuotedString(&v->name)) {
    return line.front() == '"' ? QuotedProblem(line, 0) : "neither a key \"[...]\" nor a value \"name\"=...";
  } else if (v->name.empty()) {
    // An empty quoted name would be a second spelling of "@".
    return "an empty value name (the default value is written @)";
  }
  if (!DecodeUtf8(v->name, nullptr)) return "a value name that is not UTF-8";
  c.SkipBlanks();
  if (!c.Take("=")) return "no \"=\" after the value name";
  c.SkipBlanks();
  if (c.s.substr(c.i, 1) == "\"") {
    const std::size_t open = c.i;
    std::string text;
    if (!c.QuotedString(&text)) return QuotedProblem(line, open);
    c.SkipBlanks();
    if (!c.AtEnd()) return "text after the closing quote";
    v->type = 1;
    if (!DecodeUtf8(text, nullptr)) return "a string that is not UTF-8";
    if (!TextToStringData(text, &v->data)) return "a NUL character inside a string";
    return nullptr;
  }
  if (c.Take("dword:")) {
    std::uint32_t n;
    if (!c.HexNumber(8, &n)) return "a dword that is not 1 to 8 hexadecimal digits";
    c.SkipBlanks();
    if (!c.AtEnd()) return "a dword that is not 1 to 8 hexadecimal digits";
    v->type = 4;
    v->data.clear();
    for (int k = 0; k < 4; ++k) v->data.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    return nullptr;
  }
  if (c.Take("hex:")) {
    v->type = 3;
    return c.HexBytes(&v->data) ? nullptr : "a byte list that is not two-digit hexadecimal numbers between commas";
  }
  if (c.Take("hex(")) {
    if (!c.HexNumber(8, &v->type) || !c.Take("):")) return "a type in hex(...) that is not a hexadecimal number";
    return c.HexBytes(&v->data) ? nullptr : "a byte list that is not two-digit hexadecimal numbers between commas";
  }
  if (c.Take("-")) return "a value deletion (\"name\"=-), which belongs in an import file, not in a store";
  return "a value that is neither \"text\", dword:, hex: nor hex(N):";
}

// A byte that no line of a store holds outside quotes, named for the report.
const char* StrayByteProblem(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return "a NUL byte";
  if (line.find('\x1A') != std::string_view::npos) return "a byte 0x1A (end-of-file mark)";
  if (!DecodeUtf8(line, nullptr)) return "bytes that are not UTF-8";
  return nullptr;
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

// --- Files of the store.

// What a path stands for: the file to read and replace (the path itself, or
// for the user's store the target of a link that the user owns).
struct Resolved {
  std::string path;
  bool exists = false;
  RegistryProblem refused;  // reason non-empty: not to be used at all
};

Resolved Resolve(const std::string& path, RegistryStore::Kind kind) {
  Resolved r;
  r.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) r.refused.reason = "cannot be examined";
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    // The machine's store is never read through a link. The user's own store
    // may be one (dotfiles), as long as the link and what it leads to are
    // the user's: another account could otherwise steer the reads and writes.
    if (kind != RegistryStore::Kind::kUser) {
      r.refused.reason = "a symbolic link, which is not followed here";
      return r;
    }
    if (st.st_uid != ::geteuid()) {
      r.refused.reason = "a symbolic link that belongs to another account";
      return r;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      r.refused.reason = "a symbolic link that leads nowhere";
      return r;
    }
    r.path = real;
    std::free(real);
    if (::stat(r.path.c_str(), &st) != 0) {
      r.refused.reason = "a symbolic link that leads nowhere";
      return r;
    }
    if (st.st_uid != ::geteuid()) {
      r.refused.reason = "a symbolic link to a file of another account";
      return r;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    r.refused.reason = "not a regular file";
    return r;
  }
  r.exists = true;
  return r;
}

// The version of a file: a replaced store has another inode, an edit in place
// another size or time. The parsed copy keeps its file open, so its inode
// cannot be reused by a later version while the copy is in use.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  v.size = st.st_size;
  v.mtime = st.st_mtim;
  v.ctime = st.st_ctim;
  return v;
}

// An open descriptor, closed on destruction (for a lock file: unlocked).
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(-1); }
  void Reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The parsed copy of one store in this process.
struct CachedStore {
  std::mutex mutex;
  OwnedFd file;  // the version parsed, held open
  FileVersion version;
  std::shared_ptr<RegistrySnapshot> snapshot;
};

struct StoreCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<CachedStore>> stores;
};

// Locks of changes in progress: a child forked meanwhile shares their open
// file descriptions, and with them the lock, which it would hold until it
// exits. The child lets go of its copies (the parent's change goes on).
constexpr int kMaxHeldLocks = 16;
std::atomic<int> g_held_locks[kMaxHeldLocks];

void ForgetInChild();

std::atomic<StoreCache*>& Cache() {
  static std::atomic<StoreCache*> cache{[] {
    for (auto& slot : g_held_locks) slot.store(-1);
    RegisterForkHandlers(nullptr, nullptr, &ForgetInChild);
    return new StoreCache();
  }()};
  return cache;
}

// In a forked child another thread may have held a cache mutex at the fork:
// the child starts with a cache of its own (the old one is left as it is).
void ForgetInChild() {
  Cache().store(new StoreCache());
  for (auto& slot : g_held_locks) {
    const int fd = slot.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

CachedStore& CacheFor(const std::string& path) {
  StoreCache* cache = Cache().load();
  std::lock_guard<std::mutex> guard(cache->mutex);
  auto& entry = cache->stores[path];
  if (!entry) entry = std::make_unique<CachedStore>();
  return *entry;
}

// The held lock of one change, released (closed) on destruction.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { Release(); }
  void Release() {
    if (slot_ >= 0) {
      // The child of a fork may have taken the slot's copy away already.
      const int fd = g_held_locks[slot_].exchange(-1);
      if (fd >= 0 && fd != fd_) ::close(fd);
      slot_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Hold(int fd) {
    fd_ = fd;
    Cache();  // the fork handler is in place
    for (int i = 0; i < kMaxHeldLocks; ++i) {
      int free_slot = -1;
      if (g_held_locks[i].compare_exchange_strong(free_slot, fd)) {
        slot_ = i;
        return;
      }
    }
  }

 private:
  int fd_ = -1;
  int slot_ = -1;
};

std::shared_ptr<RegistrySnapshot> Problem(bool missing, RegistryProblem problem) {
  auto snap = std::make_shared<RegistrySnapshot>();
  snap->missing = missing;
  snap->readable = missing;
  snap->problem = std::move(problem);
  return snap;
}

// The store as it is now, through the cache of the path given. Under
// cache.mutex.
std::shared_ptr<RegistrySnapshot> LoadLocked(CachedStore& cache, const Resolved& where) {
  if (!where.refused.reason.empty()) return Problem(false, where.refused);
  if (!where.exists) {
    cache.snapshot.reset();
    cache.file.Reset(-1);
    return Problem(true, {});
  }
  struct stat st;
  if (cache.snapshot && ::stat(where.path.c_str(), &st) == 0 && VersionOf(st) == cache.version) {
    return cache.snapshot;
  }
  // The path is a plain file (or the resolved target of the user's link);
  // O_NONBLOCK so that a FIFO put in its place cannot hold the open up.
  int raw;
  do {
    raw = ::open(where.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno == ENOENT ? Problem(true, {}) : Problem(false, {0, "cannot be read"});
  OwnedFd f(raw);
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Problem(false, {0, "not a regular file"});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Problem(false, {0, "cannot be read"});
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto snap = std::make_shared<RegistrySnapshot>();
  std::string text;
  if (!DecodeRegistryFile(bytes, &text, &snap->problem)) {
    snap->complete = false;
  } else {
    snap->complete = ParseRegistryText(text, &snap->root, &snap->problem);
  }
  cache.file.Reset(f.Release());
  cache.version = VersionOf(st);
  cache.snapshot = snap;
  return snap;
}

// Creates the missing levels of a folder with the given mode, whatever the
// umask; levels that exist are left as they are.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string level = path.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;
    if (::mkdir(level.c_str(), mode) == 0) {
      if (::chmod(level.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST || !IsDirectory(level)) {
      return false;
    }
  }
  return true;
}

// The lock file may be opened by exactly those who may write the store:
// read and write for each class of the store's mode that has write access.
// (A lock can be taken on a file opened for reading only, so an account
// that may merely read the lock file could hold every writer up.)
mode_t LockModeFor(mode_t store_mode) {
  const mode_t w = store_mode & 0222;
  return w | (w << 1);
}

// Holds a lock file of a store. False when it cannot be had before the
// deadline, or the lock file cannot be made.
bool AcquireLock(const std::string& lock_path, mode_t mode, uid_t owner, gid_t group,
                 std::chrono::steady_clock::time_point deadline, HeldLock* lock) {
  std::chrono::microseconds pause{100};
  for (bool first = true;; first = false) {
    // Bounded: another process may hold the lock for ever, and a lock file
    // that keeps being replaced must not keep this loop going either.
    if (!first && std::chrono::steady_clock::now() >= deadline) return false;
    int fd;
    do {
      // O_NONBLOCK: a FIFO in its place must not hold the open up.
      fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    if ((st.st_mode & 07777) != mode && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & ~mode & 0777) == 0) {
      // Just made under a umask that took bits away: set them, and give it
      // the store's owner and group, to whom the mode speaks (root may write
      // a store of another account; a group member one of the group's).
      if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return false;
      }
      st.st_mode = (st.st_mode & ~07777) | mode;
    }
    if (st.st_uid == ::geteuid() && (st.st_uid != owner || st.st_gid != group) &&
        ::fchown(fd, ::geteuid() == 0 ? owner : static_cast<uid_t>(-1), group) == 0) {
      ::fstat(fd, &st);
    }
    if ((st.st_mode & 07777) != mode || (st.st_uid != ::geteuid() && st.st_uid != owner)) {
      // Left by an older version (0644) or made for other permissions:
      // others may be able to open and hold it. A fresh one takes its place;
      // whoever holds the old one then holds nothing that counts.
      ::close(fd);
      if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    int got;
    do {
      got = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (got != 0 && errno == EINTR);
    if (got == 0) {
      // What is locked must still be the lock file: it may have been
      // replaced (as above) between the open and the lock.
      struct stat now;
      if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        lock->Hold(fd);
        return true;
      }
      ::close(fd);
      continue;
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) return false;
    std::this_thread::sleep_for(pause);
    // Short: a lock let go is free until a waiter looks again.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// A value given twice in a text (hand edits, or two spellings of one key's
// section) is one value: the last data wins, at the place of the first. One
// pass with an index, so big stores parse in linear time.
void MergeRepeatedValues(RegistryNode* key) {
  if (key->values.size() > 1) {
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(key->values.size());
    bool repeated = false;
    for (const auto& v : key->values) {
      if (!first.emplace(Fold(v.name), 0).second) {
        repeated = true;
        break;
      }
    }
    if (repeated) {
      first.clear();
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
  }
  for (auto& sub : key->subkeys) MergeRepeatedValues(&sub);
}

}  // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) { return CompareFolded(a, b) == 0; }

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
    auto it = std::lower_bound(key->subkeys.begin(), key->subkeys.end(), name,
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

bool RegistryNode::SetValues(std::vector<RegistryValue> list) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(values.size() + list.size());
  for (std::size_t i = 0; i < values.size(); ++i) index.emplace(Fold(values[i].name), i);
  bool all = true;
  for (auto& value : list) {
    if (HasLineBreak(value.name)) {
      all = false;
      continue;
    }
    auto [it, fresh] = index.emplace(Fold(value.name), values.size());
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

bool ParseRegistryText(std::string_view text, RegistryNode* root, RegistryProblem* problem) {
  *root = RegistryNode();
  RegistryProblem first;
  auto fail = [&](std::size_t line, const char* why, std::string_view text_of_line) {
    if (first.line != 0) return;
    first.line = line;
    // A byte that has no place in the text explains more than the parser's complaint.
    const char* stray = StrayByteProblem(text_of_line);
    first.reason = stray != nullptr ? stray : why;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(text);
  bool header_seen = false;
  RegistryNode* key = nullptr;  // the section being read; null before the first
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t line_number = n + 1;
    std::string_view line = TrimBlanks(lines[n]);
    if (line.empty() || line.front() == ';') continue;
    if (!header_seen) {
      header_seen = true;
      if (line == kHeader) continue;
      // Not a store written here (REGEDIT4 has other escapes); read what parses all the same.
      fail(line_number, line == "REGEDIT4" ? "a REGEDIT4 header (this store is \"Windows Registry Editor Version 5.00\")"
                                           : "no header line \"Windows Registry Editor Version 5.00\"",
           line);
    }
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      std::string_view path =
          close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
      if (close != line.size() - 1) {
        fail(line_number, "a key line that does not end with \"]\"", line);
        key = nullptr;
        continue;
      }
      // "[-KEY]" deletes a key in an import file; it has no place in a store.
      if (!path.empty() && path.front() == '-') {
        fail(line_number, "a key deletion (\"[-KEY]\"), which belongs in an import file, not in a store", line);
        key = nullptr;
        continue;
      }
      // "[\\KEY]" is KEY from the root: how a top-level name that begins
      // with "-" is written.
      if (path.size() > 1 && path.front() == '\\') path.remove_prefix(1);
      key = root->Create(path);
      if (key == nullptr) fail(line_number, "a key path with an empty name or a line break", line);
      continue;
    }
    // A value, perhaps continued over several lines ending with a backslash.
    std::string joined(line);
    while (!joined.empty() && joined.back() == '\\' && n + 1 < lines.size()) {
      joined.pop_back();
      joined.append(TrimBlanks(lines[++n]));
    }
    RegistryValue v;
    if (key == nullptr) {
      fail(line_number, "a value before any key line \"[...]\"", joined);
      continue;
    }
    if (const char* why = ParseValueLine(joined, &v)) {
      fail(line_number, why, joined);
      continue;
    }
    key->values.push_back(std::move(v));
  }
  MergeRepeatedValues(root);
  if (problem != nullptr) *problem = first;
  return first.line == 0;
}

bool DecodeRegistryFile(std::string_view bytes, std::string* text, RegistryProblem* problem) {
  const bool le = bytes.substr(0, 2) == "\xFF\xFE";
  const bool be = bytes.substr(0, 2) == "\xFE\xFF";
  if (!le && !be) {
    text->assign(bytes);
    return true;
  }
  text->clear();
  text->reserve(bytes.size() / 2);
  std::size_t line = 1;
  auto unit = [&](std::size_t i) {
    const unsigned char a = static_cast<unsigned char>(bytes[i]);
    const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(le ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    if (i + 1 >= bytes.size()) {
      *problem = {line, "UTF-16 text with an odd number of bytes"};
      return false;
    }
    char32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      *problem = {line, "UTF-16 text with an unpaired surrogate"};
      return false;
    }
    if (cp == '\n') ++line;
    EncodeUtf8(cp, text);
  }
  return true;
}

const RegistryValue* RegistrySnapshot::FindValue(const RegistryNode& key, std::string_view name) const {
  // A few values are quicker to look through than to index.
  if (key.values.size() < 16) return key.FindValue(name);
  std::lock_guard<std::mutex> guard(index_mutex_);
  auto [it, fresh] = index_.try_emplace(&key);
  if (fresh) {
    it->second.reserve(key.values.size());
    for (std::size_t i = 0; i < key.values.size(); ++i) it->second.emplace(Fold(key.values[i].name), i);
  }
  const auto found = it->second.find(Fold(name));
  return found == it->second.end() ? nullptr : &key.values[found->second];
}

std::shared_ptr<const RegistrySnapshot> RegistryStore::Load() const {
  const Resolved where = Resolve(path_, kind_);
  CachedStore& cache = CacheFor(path_);
  std::lock_guard<std::mutex> guard(cache.mutex);
  return LoadLocked(cache, where);
}

bool RegistryStore::Read(RegistryNode* root) const {
  const auto snap = Load();
  *root = snap->root;
  return snap->ok();
}

bool RegistryStore::IsWritable() const {
  const Resolved where = Resolve(path_, kind_);
  if (!where.refused.reason.empty()) return false;
  if (!Load()->ok()) return false;
  // Replacing the store needs its folder; a store that exists must itself be
  // writable too, or a rename would get round its permissions.
  if (!platform::IsWritable(FolderOf(where.path))) return false;
  return !where.exists || platform::IsWritable(where.path);
}

bool RegistryStore::Change(const std::function<bool(RegistryNode& root)>& edit) {
  const Resolved where = Resolve(path_, kind_);
  if (!where.refused.reason.empty()) return false;
  // Modes are set, not left to the umask: the machine's store is readable by
  // every account and written by root, the user's is the user's alone.
  const bool user = kind_ == Kind::kUser;
  const mode_t folder_mode = user ? 0700 : 0755;
  const mode_t new_file_mode = user ? 0600 : 0644;
  const std::string folder = FolderOf(where.path);
  if (!MakeFolders(folder, folder_mode)) return false;
  struct stat st;
  const bool exists = ::stat(where.path.c_str(), &st) == 0;
  if (exists && !platform::IsWritable(where.path)) return false;
  const mode_t file_mode = exists ? (st.st_mode & 07777) : new_file_mode;

  // The lock lives in a file of its own: the store itself is replaced, so a
  // lock on it would be a lock on a file that is about to go. Writers line
  // up for it through a second one, the turn: taken first and let go once
  // the lock is held. flock hands a released lock to nobody in particular,
  // so without the turn a writer that changes the store again and again
  // takes the lock back at once, and one waiting beside it finds it free
  // only in the moment between two changes (on a slow disk, never within
  // the wait). With it, a writer that comes back finds the turn taken by
  // the one that waited, and waits behind it.
  HeldLock turn, lock;
  const uid_t owner = exists ? st.st_uid : ::geteuid();
  const gid_t group = exists ? st.st_gid : ::getegid();
  const mode_t lock_mode = LockModeFor(file_mode);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  if (!AcquireLock(where.path + ".turn", lock_mode, owner, group, deadline, &turn) ||
      !AcquireLock(where.path + ".lock", lock_mode, owner, group, deadline, &lock)) {
    return false;
  }
  turn.Release();

  // Re-read under the lock: the change applies to the latest version, so
  // concurrent writers lose no update. The parsed copy is reused when the
  // file has not changed; when nobody else holds it, it is edited in place
  // instead of copied.
  CachedStore& cache = CacheFor(path_);
  RegistryNode root;
  bool missing;
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    const Resolved now = Resolve(path_, kind_);
    std::shared_ptr<RegistrySnapshot> snap = LoadLocked(cache, now);
    if (!snap->ok() || now.path != where.path) return false;  // damaged: never rewritten
    missing = snap->missing;
    if (snap == cache.snapshot && snap.use_count() == 2) {
      root = std::move(snap->root);
      cache.snapshot.reset();
      cache.file.Reset(-1);
    } else {
      root = snap->root;
    }
  }
  if (!edit(root)) return false;
  const std::string text = FormatRegistryText(root);

  // We hold the lock, so a temporary file of this name is a leftover of a
  // writer that died; it is replaced.
  const std::string tmp_path = where.path + ".tmp";
  ::unlink(tmp_path.c_str());
  int raw;
  do {
    raw = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  OwnedFd tmp(raw);
  // The replacement keeps the store's permissions (and, where we may, its
  // owner); a new store gets its mode whatever the umask.
  bool written = ::fchmod(tmp.fd, file_mode) == 0;
  if (!missing && exists && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
    if (::fchown(tmp.fd, st.st_uid, st.st_gid) != 0) written = false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (written && left > 0) {
    ssize_t r = ::write(tmp.fd, p, left);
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
  if (written && ::fsync(tmp.fd) != 0) written = false;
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

  if (::rename(tmp_path.c_str(), where.path.c_str()) != 0) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  // The new version is known without reading it back (its times as they are
  // after the rename, which may touch them).
  struct stat now;
  if (::fstat(tmp.fd, &now) == 0) {
    auto snap = std::make_shared<RegistrySnapshot>();
    snap->root = std::move(root);
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.file.Reset(tmp.Release());
    cache.version = VersionOf(now);
    cache.snapshot = std::move(snap);
  }
  return true;
}

void RegistryStore::SetBeforeReplaceHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace platform
