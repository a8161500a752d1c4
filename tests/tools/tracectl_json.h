// A strict JSON reader for the tracectl tests: whatever tracectl prints with
// --json must parse here completely, and the tests then look values up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctltest {

// Reads a whole JSON text into a tree of Json values by recursive descent, for tests that then
// look values up by name or index. Parse starts at the top value, and Value picks the reading
// method by the next character; Array and Object call Value again for what they contain. The
// methods share one read position, which moves forward past whatever is accepted, so after a
// failure it shows about where reading stopped. Lookups chain without checks, because a missing
// member reads as a null value.
struct JsonMember;

// The type says which of the other fields counts; the rest keep their defaults, so reading the
// wrong one yields false, 0 or an empty text or list.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  // A vector of a type completed below, not of std::pair<std::string, Json>:
  // a pair of a type still incomplete here does not build with every
  // standard library.
  std::vector<JsonMember> members;

  // Tells a missing member from one whose value is null, which operator[] and IsNull cannot.
  bool Has(const std::string& key) const;
  // The member of that name; a null value when there is none.
  const Json& operator[](const std::string& key) const;
  bool IsNull() const { return type == Type::kNull; }
};

struct JsonMember {
  std::string first;
  Json second;
};

inline bool Json::Has(const std::string& key) const {
  for (const auto& m : members) {
    if (m.first == key) return true;
  }
  return false;
}

inline const Json& Json::operator[](const std::string& key) const {
  // Shared by all failed lookups and itself without members, so json["a"]["b"] gives null even
  // when "a" is missing.
  static const Json kMissing;
  for (const auto& m : members) {
    if (m.first == key) return m.second;
  }
  return kMissing;
}

class JsonReader {
 public:
  // False when the text is not exactly one JSON value (with blanks around it).
  static bool Parse(std::string_view text, Json* out, std::string* error) {
    // The caller passes a fresh Json: items and members are appended, and boolean is not reset for
    // "false". After a failure *out may be partly filled.
    JsonReader reader(text);
    if (!reader.Value(out, 0)) {
      *error = "bad JSON at offset " + std::to_string(reader.pos_);
      return false;
    }
    reader.Blanks();
    if (reader.pos_ != text.size()) {
      *error = "text after the JSON value at offset " + std::to_string(reader.pos_);
      return false;
    }
    return true;
  }

 private:
  explicit JsonReader(std::string_view text) : s_(text) {}

  void Blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Moves past w only on a full match; otherwise the position stays, so callers can try one word
  // after another.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool Value(Json* out, int depth) {
    // Bounds the recursion. The top value has depth 0, so 65 nested arrays still parse if the
    // innermost is empty, but a value inside that one is refused.
    if (depth > 64) return false;
    Blanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->type = Json::Type::kString;
      return String(&out->text);
    }
    if (Word("true")) {
      out->type = Json::Type::kBool;
      out->boolean = true;
      return true;
    }
    if (Word("false")) {
      out->type = Json::Type::kBool;
      return true;
    }
    if (Word("null")) {
      out->type = Json::Type::kNull;
      return true;
    }
    return Number(out);
  }
  // Stops at the first character that is no digit. For "1.5" it takes 1 and succeeds; the caller
  // then fails on ".5", which is neither a separator nor the end.
  bool Number(Json* out) {
    // Integers only: tracectl prints no fractions.
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    // JSON allows no leading zeros: "0" and "-0" pass, "01" does not.
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') return false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    out->type = Json::Type::kNumber;
    out->number = std::stoll(std::string(s_.substr(start, pos_ - start)));
    return true;
  }
  // Encodes one code point in one to four bytes; U+00DC becomes C3 9C. The caller has already
  // ruled out lone surrogates.
  static void AppendUtf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool Hex4(std::uint32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= h - '0';
      else if (h >= 'a' && h <= 'f')
        v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v |= h - 'A' + 10;
      else
        return false;
    }
    *cp = v;
    return true;
  }
  bool String(std::string* out) {
    ++pos_;  // the opening quote
    out->clear();
    while (pos_ < s_.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the control
      // character check below.
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control characters are not allowed
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low;
            // The second escape must follow directly and be a low surrogate. The order matters:
            // low is set only once Hex4 has succeeded.
            if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool Array(Json* out, int depth) {
    ++pos_;
    out->type = Json::Type::kArray;
    Blanks();
    if (Word("]")) return true;
    while (true) {
      Json item;
      if (!Value(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      Blanks();
      if (Word("]")) return true;
      // After a comma the loop demands another value, so "[1,]" fails: Value finds no value that
      // starts with "]".
      if (!Word(",")) return false;
    }
  }
  bool Object(Json* out, int depth) {
    ++pos_;
    out->type = Json::Type::kObject;
    Blanks();
    if (Word("}")) return true;
    while (true) {
      Blanks();
      // Checked here because String skips its first character without looking at it. It also
      // refuses a comma before the closing brace.
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!String(&key)) return false;
      if (out->Has(key)) return false;  // a duplicate member is a fault of the writer
      Blanks();
      if (!Word(":")) return false;
      Json value;
      if (!Value(&value, depth + 1)) return false;
      out->members.push_back({std::move(key), std::move(value)});
      Blanks();
      if (Word("}")) return true;
      if (!Word(",")) return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace ctltest
