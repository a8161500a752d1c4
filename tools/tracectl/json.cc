#include "tools/tracectl/json.h"

#include <cstdio>

#include "support/text.h"

namespace tracectl {

std::string JsonEscape(std::string_view utf8) {
  // Round trip through UTF-16: malformed bytes come back as U+FFFD.
  std::string clean = support::ToUtf8(support::FromUtf8(utf8));
  std::string out;
  out.reserve(clean.size() + 2);
  for (char ch : clean) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void JsonWriter::Indent() {
  text_ += '\n';
  text_.append(has_member_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    // Key wrote the comma and the line break; a second separator here would split the member.
    after_key_ = false;
    return;
  }
  // A value in an array (or the document itself).
  if (!has_member_.empty()) {
    if (has_member_.back()) text_ += ',';
    has_member_.back() = true;
    Indent();
  }
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  text_ += bracket;
  has_member_.push_back(false);
}

void JsonWriter::CloseScope(char bracket) {
  if (has_member_.empty()) return;
  bool had = has_member_.back();
  // Popped before indenting, so that the closing bracket lines up with the line that opened the
  // scope. An empty scope stays together as {} or [].
  has_member_.pop_back();
  if (had) Indent();
  text_ += bracket;
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  CloseScope('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  CloseScope(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  if (!has_member_.empty()) {
    if (has_member_.back()) text_ += ',';
    has_member_.back() = true;
    Indent();
  }
  text_ += '"';
  text_ += JsonEscape(name);
  text_ += "\": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view utf8) {
  BeforeValue();
  text_ += '"';
  text_ += JsonEscape(utf8);
  text_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Number(std::int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

}  // namespace tracectl
