// A small JSON writer for the --json outputs: objects, arrays, strings,
// numbers and booleans, indented by two blanks, UTF-8 throughout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tracectl {

// The text between the quotes of a JSON string. Invalid UTF-8 becomes U+FFFD,
// so the output is always valid JSON whatever the area or a file held.
std::string JsonEscape(std::string_view utf8);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the current object.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view utf8);
  JsonWriter& Number(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Key and value in one.
  JsonWriter& Member(std::string_view name, std::string_view utf8) { return Key(name).String(utf8); }
  JsonWriter& Member(std::string_view name, const char* utf8) { return Key(name).String(utf8); }
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonWriter& Member(std::string_view name,
                                                                                 T value) {
    return Key(name).Number(static_cast<std::int64_t>(value));
  }
  JsonWriter& Member(std::string_view name, bool value) { return Key(name).Bool(value); }

  // The document, with a final line feed.
  std::string Text() const { return text_ + "\n"; }

 private:
  void BeforeValue();
  void Open(char bracket);
  void CloseScope(char bracket);
  void Indent();

  std::string text_;
  // One entry per open scope: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace tracectl
