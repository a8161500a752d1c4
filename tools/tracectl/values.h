// What tracectl reads from the command line and shows again: numbers and
// sizes, on/off, output names, level letters and key paths. Pure functions,
// so that every rule can be checked without a configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tracectl {

// The six levels by bit, in the order of their letters.
inline constexpr char kLevelLetters[] = "EWICDH";
inline constexpr std::uint32_t kAllLevels = 0x3F;

// "EW----" for 3: one position per level, '-' where the bit is off. Bits
// above the six levels are not shown here (the caller shows the number).
std::string LevelLetters(std::uint32_t mask);

// A change of a level mask: either a whole new mask ("EWD", "EW--D-", "-" for
// none) or single levels switched on and off ("+D", "-H", "+DC").
struct LevelChange {
  bool absolute = false;
  std::uint32_t mask = 0;  // absolute: the new mask
  std::uint32_t on = 0;    // relative: bits to set
  std::uint32_t off = 0;   // relative: bits to clear
  std::uint32_t Apply(std::uint32_t old_mask) const;
};

// Parses the level arguments of `tracectl level`: one absolute mask, or one
// or more relative switches. false with a message for anything else.
bool ParseLevelChange(const std::vector<std::string>& args, LevelChange* change, std::string* error);

// A decimal number of at most 4294967295, digits only.
bool ParseUnsigned(std::string_view text, std::uint32_t* value);
// A decimal number of 32 bits with an optional sign.
bool ParseSigned(std::string_view text, std::int32_t* value);
// Bytes: a decimal number with an optional suffix k (1000), M (1000000) or
// G (1000000000), either case; at most 4294967295 in all. `too_large` tells
// a well-formed value that does not fit from one that is malformed.
bool ParseSize(std::string_view text, std::uint32_t* value, bool* too_large);
// on/off (also true/false, yes/no, 1/0).
bool ParseOnOff(std::string_view text, bool* value);

// The outputs: 0 debug (debugger output), 1 files (text log files), 2 ring
// (shared-memory ring). Any other index writes no record.
bool ParseOutputName(std::string_view text, std::int32_t* index);
std::string OutputName(std::int32_t index);         // "debug", "files", "ring", "none"
std::string OutputDescription(std::int32_t index);  // for people

// "5000000" as "5000000 (5M)"; sizes that are no round multiple stay bare.
std::string SizeText(std::uint32_t bytes);

// A key path as tracectl takes it: keys separated by \ or /, empty parts
// skipped, so "PLT\PMP", "PLT/PMP" and "/PLT/PMP/" are the same; "\" or "/"
// alone (no keys) is the root. Each key is 1 to 3 UTF-16 units without
// control characters; a longer key is refused, never cut.
bool ParseKeyPath(std::string_view text, std::vector<std::u16string>* keys, std::string* error);
// The keys joined by backslashes; "\" for the root.
std::string KeyPathText(const std::vector<std::u16string>& keys);

// A source name: at most 64 UTF-16 units, no control characters; refused
// otherwise (never cut).
bool CheckSourceName(std::string_view text, std::u16string* name, std::string* error);

// Text from the area or a file, made safe for a terminal: control characters
// become '?'.
std::string Printable(std::string_view utf8);

}  // namespace tracectl
