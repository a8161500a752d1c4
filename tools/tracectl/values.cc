/*
 * Turns command-line text into checked values and turns values back into text for people. The
 * parsers build their result in locals and store it through the result pointer only on success, so
 * after a false return the caller's value is unchanged. Names and key paths are converted to
 * UTF-16 before they are measured, because their limits count code units. Text quoted in an error
 * message passes through Printable or BadLetter first, which replace control characters. No state
 * is kept between calls.
 */
#include "tools/tracectl/values.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "config/allocation_table.h"
#include "support/text.h"

namespace tracectl {

namespace {

// The bit of a level letter (either case), 0 for anything else.
std::uint32_t LetterBit(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The index in kLevelLetters is the bit number, so the order of that string defines the mask: E
  // is 1, W is 2, D is 16.
  for (int i = 0; i < 6; ++i) {
    if (kLevelLetters[i] == c) return 1u << i;
  }
  return 0;
}

std::string BadLetter(char c, std::string_view arg) {
  // The argument is read byte by byte, so a byte from 0x7F up may be one part of a UTF-8 sequence
  // and would be broken text if shown alone.
  std::string shown = (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                          ? std::string("?")
                          : std::string(1, c);
  return "unknown level letter '" + shown + "' in '" + Printable(arg) +
         "' (the letters are E W I C D H, and - for off)";
}

// The letters of a relative switch after its sign: letters only, at least one.
bool SwitchBits(std::string_view letters, std::uint32_t* bits) {
  if (letters.empty()) return false;
  std::uint32_t result = 0;
  for (char c : letters) {
    std::uint32_t bit = LetterBit(c);
    if (bit == 0) return false;
    result |= bit;
  }
  *bits = result;
  return true;
}

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string LevelLetters(std::uint32_t mask) {
  std::string text;
  // Position tells the level, so a cleared bit still takes its place: 19 (1 + 2 + 16) gives
  // "EW--D-".
  for (int i = 0; i < 6; ++i) text += (mask & (1u << i)) ? kLevelLetters[i] : '-';
  return text;
}

std::uint32_t LevelChange::Apply(std::uint32_t old_mask) const {
  if (absolute) return mask;
  // Bits named by no switch survive, including those above the six levels; an absolute mask
  // replaces them all. With old mask 3, "+D -W" gives (3 | 16) & ~2 = 17.
  return (old_mask | on) & ~off;
}

bool ParseLevelChange(const std::vector<std::string>& args, LevelChange* change, std::string* error) {
  if (args.empty()) {
    *error = "no levels given (for example EWD, or +D -H)";
    return false;
  }
  LevelChange result;
  bool any_relative = false;
  bool any_absolute = false;
  for (const std::string& arg : args) {
    std::uint32_t bits = 0;
    // "-WI" clears W and I; "-W----" and "-" are whole masks, since a switch
    // has letters only after its sign.
    if (!arg.empty() && (arg[0] == '+' || arg[0] == '-') &&
        SwitchBits(std::string_view(arg).substr(1), &bits)) {
      any_relative = true;
      if (arg[0] == '+') {
        // Each switch also takes its bits out of the opposite set, so on and off never overlap and
        // the last mention wins: "+D -D" clears D.
        result.on |= bits;
        result.off &= ~bits;
      } else {
        result.off |= bits;
        result.on &= ~bits;
      }
      continue;
    }
    if (!arg.empty() && arg[0] == '+') {
      // SwitchBits has already refused this argument, so either a bad letter is found here or
      // nothing follows the sign.
      for (char c : std::string_view(arg).substr(1)) {
        if (LetterBit(c) == 0) {
          *error = BadLetter(c, arg);
          return false;
        }
      }
      *error = "'+' must be followed by level letters (for example +D)";
      return false;
    }
    if (arg.empty()) {
      *error = "empty level argument (use - for no level)";
      return false;
    }
    std::uint32_t mask = 0;
    for (char c : arg) {
      if (c == '-') continue;
      std::uint32_t bit = LetterBit(c);
      if (bit == 0) {
        *error = BadLetter(c, arg);
        return false;
      }
      mask |= bit;
    }
    // A second whole mask is refused rather than merged, so "EW D" is an error and not EWD.
    if (any_absolute) {
      *error = "give the levels as one word (EWD), or as switches (+D -H)";
      return false;
    }
    any_absolute = true;
    result.absolute = true;
    result.mask = mask;
  }
  // Tested after the loop so that the mix is refused whichever form comes first.
  if (any_absolute && any_relative) {
    *error = "give either the whole set of levels (EWD) or switches (+D -H), not both";
    return false;
  }
  *change = result;
  return true;
}

bool ParseUnsigned(std::string_view text, std::uint32_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps result within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot overflow.
    if (result > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  *value = static_cast<std::uint32_t>(result);
  return true;
}

bool ParseSigned(std::string_view text, std::int32_t* value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint32_t magnitude = 0;
  // ParseUnsigned takes digits only, so a lone sign or a second one ("+-5") fails here.
  if (!ParseUnsigned(text, &magnitude)) return false;
  // The magnitude is widened before it is negated, so -2147483648 is accepted although +2147483648
  // is out of range.
  std::int64_t result = negative ? -static_cast<std::int64_t>(magnitude) : magnitude;
  if (result < std::numeric_limits<std::int32_t>::min() ||
      result > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  *value = static_cast<std::int32_t>(result);
  return true;
}

bool ParseSize(std::string_view text, std::uint32_t* value, bool* too_large) {
  *too_large = false;
  std::uint64_t factor = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K': factor = 1000; break;
      case 'm':
      case 'M': factor = 1000000; break;
      case 'g':
      case 'G': factor = 1000000000; break;
      default: break;
    }
    if (factor != 1) text.remove_suffix(1);
  }
  // A suffix without a number, such as "k", ends here as malformed.
  if (text.empty()) return false;
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as malformed and not as too large.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t number = 0;
  for (char c : text) {
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      *too_large = true;
      return false;
    }
  }
  // At most 4294967295 times 1000000000, which fits in 64 bits. "4G" passes the check below, while
  // "5G" becomes 5000000000 and sets too_large.
  number *= factor;
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    *too_large = true;
    return false;
  }
  *value = static_cast<std::uint32_t>(number);
  return true;
}

namespace {
// Words of the command line compare without regard to case: ON, Yes, Ring.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool ParseOnOff(std::string_view text, bool* value) {
  static constexpr std::string_view kOn[] = {"on", "true", "yes", "1"};
  static constexpr std::string_view kOff[] = {"off", "false", "no", "0"};
  for (auto word : kOn) {
    // The comma expression stores the value and then returns true for "recognised"; the off words
    // below return true as well.
    if (SameWord(text, word)) return *value = true, true;
  }
  for (auto word : kOff) {
    if (SameWord(text, word)) return *value = false, true;
  }
  return false;
}

// "none" is not accepted, although OutputName shows it for other indexes.
bool ParseOutputName(std::string_view text, std::int32_t* index) {
  if (SameWord(text, "debug")) return *index = 0, true;
  if (SameWord(text, "files")) return *index = 1, true;
  if (SameWord(text, "ring")) return *index = 2, true;
  return false;
}

std::string OutputName(std::int32_t index) {
  switch (index) {
    case 0: return "debug";
    case 1: return "files";
    case 2: return "ring";
    default: return "none";
  }
}

std::string OutputDescription(std::int32_t index) {
  switch (index) {
    case 0: return "debugger output";
    case 1: return "text log files";
    case 2: return "shared-memory ring (for trace viewers)";
    default: return "no output: every record is discarded";
  }
}

std::string SizeText(std::uint32_t bytes) {
  std::string text = std::to_string(bytes);
  // Zero is a multiple of every unit and would otherwise read "0 (0G)".
  if (bytes == 0) return text;
  // The largest unit that divides evenly is used, so 1500000 is shown as "1500000 (1500k)".
  if (bytes % 1000000000 == 0) return text + " (" + std::to_string(bytes / 1000000000) + "G)";
  if (bytes % 1000000 == 0) return text + " (" + std::to_string(bytes / 1000000) + "M)";
  if (bytes % 1000 == 0) return text + " (" + std::to_string(bytes / 1000) + "k)";
  return text;
}

bool ParseKeyPath(std::string_view text, std::vector<std::u16string>* keys, std::string* error) {
  std::u16string path = support::FromUtf8(text);
  std::vector<std::u16string> result;
  std::u16string key;
  auto finish = [&]() {
    // Empty parts come from leading, trailing or doubled separators and are skipped, so a path of
    // separators alone yields no keys, which means the root.
    if (key.empty()) return true;
    // The key's field holds UTF-16 code units, so that is what the limit
    // counts; a character beyond U+FFFF takes two of them.
    if (key.size() > kTraceSourceKeyLength) {
      // Surrogates are looked for only to explain the count, since a key that looks short enough
      // can still exceed the limit.
      bool pairs = std::any_of(key.begin(), key.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
      *error = "the key '" + Printable(support::ToUtf8(key)) + "' is too long: a key holds at most " +
               std::to_string(kTraceSourceKeyLength) + " UTF-16 code units, and this one needs " +
               std::to_string(key.size()) + (pairs ? " (a character beyond U+FFFF takes two)" : "");
      return false;
    }
    result.push_back(key);
    key.clear();
    return true;
  };
  // An empty argument is not taken for the root, which has to be written out.
  if (path.empty()) {
    *error = "empty key path (use \\ or / for the root)";
    return false;
  }
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!finish()) return false;
      continue;
    }
    if (IsControl(c)) {
      *error = "the key path '" + Printable(text) + "' contains a control character";
      return false;
    }
    key += c;
  }
  // The last key has no separator after it, so it is completed and checked here.
  if (!finish()) return false;
  *keys = std::move(result);
  return true;
}

std::string KeyPathText(const std::vector<std::u16string>& keys) {
  if (keys.empty()) return "\\";
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += '\\';
    text += support::ToUtf8(keys[i]);
  }
  return text;
}

bool CheckSourceName(std::string_view text, std::u16string* name, std::string* error) {
  std::u16string result = support::FromUtf8(text);
  if (result.empty()) {
    *error = "the name is empty";
    return false;
  }
  if (result.size() > kTraceSourceNameLength) {
    *error = "the name is " + std::to_string(result.size()) +
             " characters long; at most 64 are kept, so it is refused";
    return false;
  }
  for (char16_t c : result) {
    if (IsControl(c)) {
      *error = "the name contains a control character";
      return false;
    }
  }
  *name = std::move(result);
  return true;
}

std::string Printable(std::string_view utf8) {
  // Controls from U+0080 to U+009F take two bytes in UTF-8, and those byte values also occur
  // inside ordinary letters, so the test is made on decoded units.
  std::u16string text = support::FromUtf8(utf8);
  for (char16_t& c : text) {
    if (IsControl(c)) c = u'?';
  }
  return support::ToUtf8(text);
}

}  // namespace tracectl
