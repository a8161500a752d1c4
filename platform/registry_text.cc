#include "platform/registry_text.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/utf.h"

namespace platform {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// --- String data: UTF-16LE, strict, so that the text form is used only where
// it gives back exactly the same bytes.

void PutUnit(char16_t u, std::string* out) {
  out->push_back(static_cast<char>(u & 0xFF));
  out->push_back(static_cast<char>(u >> 8));
}

// UTF-8 text to the bytes of a REG_SZ: UTF-16LE with its terminating null.
bool TextToStringData(std::string_view text, std::string* data) {
  std::u16string units;
  if (!Utf8ToUtf16Strict(text, &units)) return false;
  data->clear();
  for (char16_t u : units) {
    if (u == 0) return false;
    PutUnit(u, data);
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
  std::u16string wide(units - 1, u'\0');
  for (std::size_t i = 0; i + 1 < units; ++i) {
    wide[i] = unit(i);
    if (wide[i] == 0 || wide[i] == u'\r' || wide[i] == u'\n') return false;
  }
  return Utf16ToUtf8Strict(wide, text);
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
    for (int i = 3; i >= 0; --i)
      n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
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
  if (!IsUtf8(v->name)) return "a value name that is not UTF-8";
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
    if (!IsUtf8(text)) return "a string that is not UTF-8";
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
    return c.HexBytes(&v->data) ? nullptr
                                : "a byte list that is not two-digit hexadecimal numbers between commas";
  }
  if (c.Take("hex(")) {
    if (!c.HexNumber(8, &v->type) || !c.Take("):"))
      return "a type in hex(...) that is not a hexadecimal number";
    return c.HexBytes(&v->data) ? nullptr
                                : "a byte list that is not two-digit hexadecimal numbers between commas";
  }
  if (c.Take("-")) return "a value deletion (\"name\"=-), which belongs in an import file, not in a store";
  return "a value that is neither \"text\", dword:, hex: nor hex(N):";
}

// A byte that no line of a store holds outside quotes, named for the report.
const char* StrayByteProblem(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return "a NUL byte";
  if (line.find('\x1A') != std::string_view::npos) return "a byte 0x1A (end-of-file mark)";
  if (!IsUtf8(line)) return "bytes that are not UTF-8";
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

// The tree while a text is read. A key's subkeys stay in the order their
// sections come: while that is sorted (a store as written here), a subkey is
// found by binary search and a new one appended; once one comes out of order
// the key gets a hash of its subkeys' folded names, and they are sorted once
// at the end. (Inserting each key into its parent's sorted subkeys moves
// every later sibling: quadratic for a text in descending order.) A name
// keeps the spelling it first came with, as with RegistryNode::Create.
class TreeBuilder {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  TreeBuilder() { nodes_.emplace_back(); }  // the root

  // The key at a path, made with every missing level; kNone for a path that
  // is not valid.
  std::size_t Create(std::string_view path) {
    if (!IsValidRegistryPath(path)) return kNone;
    std::size_t key = 0;
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find('\\', start);
      if (end == std::string_view::npos) end = path.size();
      key = SubKey(key, path.substr(start, end - start));
      start = end + 1;
    }
    return key;
  }
  std::vector<RegistryValue>& ValuesOf(std::size_t key) { return nodes_[key].values; }

  // The tree read, moved into *root.
  void Finish(RegistryNode* root) { Build(0, root); }

 private:
  struct Node {
    std::string name;
    std::vector<RegistryValue> values;
    std::vector<std::size_t> subkeys;
    // Set once the subkeys are out of order: folded name to index.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // The subkey of that name, made when missing.
  std::size_t SubKey(std::size_t key, std::string_view name) {
    const std::size_t fresh = nodes_.size();
    Node& node = nodes_[key];
    if (node.index) {
      const auto [it, made] = node.index->emplace(RegistryNameKey(name), fresh);
      if (!made) return it->second;
    } else {
      // Past the last one is the usual place (a store as written here).
      const int past =
          node.subkeys.empty() ? 1 : CompareRegistryNames(name, nodes_[node.subkeys.back()].name);
      if (past == 0) return node.subkeys.back();
      if (past < 0) {
        const auto at = std::lower_bound(node.subkeys.begin(), node.subkeys.end(), name,
                                         [this](std::size_t k, std::string_view x) {
                                           return CompareRegistryNames(nodes_[k].name, x) < 0;
                                         });
        if (CompareRegistryNames(nodes_[*at].name, name) == 0) return *at;
        // Out of order from here on.
        node.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        node.index->reserve(node.subkeys.size() + 1);
        for (std::size_t k : node.subkeys) node.index->emplace(RegistryNameKey(nodes_[k].name), k);
        node.index->emplace(RegistryNameKey(name), fresh);
      }
    }
    node.subkeys.push_back(fresh);
    nodes_.emplace_back();  // node is not to be used from here on
    nodes_.back().name = std::string(name);
    return fresh;
  }

  void Build(std::size_t key, RegistryNode* out) {
    Node& node = nodes_[key];
    out->name = std::move(node.name);
    out->values = std::move(node.values);
    if (node.index) {
      std::sort(node.subkeys.begin(), node.subkeys.end(), [this](std::size_t a, std::size_t b) {
        return CompareRegistryNames(nodes_[a].name, nodes_[b].name) < 0;
      });
      node.index.reset();
    }
    out->subkeys.resize(node.subkeys.size());
    for (std::size_t i = 0; i < node.subkeys.size(); ++i) Build(node.subkeys[i], &out->subkeys[i]);
  }

  std::vector<Node> nodes_;
};

// A value given twice in a text (hand edits, or two spellings of one key's
// section) is one value: the last data wins, at the place of the first. One
// pass with an index, so big stores parse in linear time.
void MergeRepeatedValues(RegistryNode* key) {
  if (key->values.size() > 1) {
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(key->values.size());
    bool repeated = false;
    for (const auto& v : key->values) {
      if (!first.emplace(RegistryNameKey(v.name), 0).second) {
        repeated = true;
        break;
      }
    }
    if (repeated) {
      first.clear();
      std::vector<RegistryValue> merged;
      merged.reserve(key->values.size());
      for (auto& v : key->values) {
        auto [it, fresh] = first.emplace(RegistryNameKey(v.name), merged.size());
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
  TreeBuilder tree;
  std::size_t key = TreeBuilder::kNone;  // the section being read; none before the first
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t line_number = n + 1;
    std::string_view line = TrimBlanks(lines[n]);
    if (line.empty() || line.front() == ';') continue;
    if (!header_seen) {
      header_seen = true;
      if (line == kHeader) continue;
      // Not a store written here (REGEDIT4 has other escapes); read what parses all the same.
      fail(line_number,
           line == "REGEDIT4" ? "a REGEDIT4 header (this store is \"Windows Registry Editor Version 5.00\")"
                              : "no header line \"Windows Registry Editor Version 5.00\"",
           line);
    }
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      std::string_view path =
          close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
      if (close != line.size() - 1) {
        fail(line_number, "a key line that does not end with \"]\"", line);
        key = TreeBuilder::kNone;
        continue;
      }
      // "[-KEY]" deletes a key in an import file; it has no place in a store.
      if (!path.empty() && path.front() == '-') {
        fail(line_number, "a key deletion (\"[-KEY]\"), which belongs in an import file, not in a store",
             line);
        key = TreeBuilder::kNone;
        continue;
      }
      // "[\\KEY]" is KEY from the root: how a top-level name that begins
      // with "-" is written.
      if (path.size() > 1 && path.front() == '\\') path.remove_prefix(1);
      key = tree.Create(path);
      if (key == TreeBuilder::kNone) fail(line_number, "a key path with an empty name or a line break", line);
      continue;
    }
    // A value, perhaps continued over several lines ending with a backslash.
    std::string joined(line);
    while (!joined.empty() && joined.back() == '\\' && n + 1 < lines.size()) {
      joined.pop_back();
      joined.append(TrimBlanks(lines[++n]));
    }
    RegistryValue v;
    if (key == TreeBuilder::kNone) {
      fail(line_number, "a value before any key line \"[...]\"", joined);
      continue;
    }
    if (const char* why = ParseValueLine(joined, &v)) {
      fail(line_number, why, joined);
      continue;
    }
    tree.ValuesOf(key).push_back(std::move(v));
  }
  tree.Finish(root);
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
  std::u16string units((bytes.size() - 2) / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    const unsigned char a = static_cast<unsigned char>(bytes[2 + 2 * k]);
    const unsigned char b = static_cast<unsigned char>(bytes[3 + 2 * k]);
    units[k] = static_cast<char16_t>(le ? (a | (b << 8)) : ((a << 8) | b));
  }
  text->reserve(units.size());
  const bool whole = Utf16ToUtf8Strict(units, text);
  // Lines count from 1 up to where the text stops.
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
  if (!whole) {
    *problem = {line, "UTF-16 text with an unpaired surrogate"};
    return false;
  }
  if (bytes.size() % 2 != 0) {
    *problem = {line, "UTF-16 text with an odd number of bytes"};
    return false;
  }
  return true;
}

}  // namespace platform
