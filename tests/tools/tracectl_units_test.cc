// The parts of tracectl that need no configuration: values, level letters,
// key paths, the command line, JSON and tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/tracectl_json.h"
#include "tools/tracectl/cli.h"
#include "tools/tracectl/json.h"
#include "tools/tracectl/table.h"
#include "tools/tracectl/values.h"

namespace {

using tracectl::Command;
using tracectl::Request;
using tracectl::Setting;

// Runs the parsing and formatting functions of tracectl directly, in the test process, on literal
// inputs. Many tests push a table of rows through one function and print the input or the error
// when a row fails, so a new rule often needs just a new row. The parsers return a bool and write
// their result, and usually a reason, through pointers; refusals are checked by a fragment of that
// reason. The command-line tests then go through ParseRequest, where many of the same value rules
// appear as a user meets them. JSON is written by one class and read back by another, and tables
// are compared as whole text.
TEST(TracectlValues, LevelLettersShowOnePositionPerLevel) {
  struct Case {
    std::uint32_t mask;
    const char* letters;
  } cases[] = {
      {0, "------"},  {3, "EW----"},    {0x3F, "EWICDH"},
      {16, "----D-"}, {0x20, "-----H"}, {0x43, "EW----"},  // bits above the six levels are not letters
  };
  for (const Case& c : cases) EXPECT_EQ(tracectl::LevelLetters(c.mask), c.letters) << c.mask;
}

// A level argument is either one whole mask, which replaces what was there, or a list of switches
// with '+' and '-', which edits it. A lone "-" counts as the empty whole mask, while a lone "+" is
// refused in the next test.
TEST(TracectlValues, LevelChanges) {
  // One case a line, each with its comment.
  // clang-format off
  struct Case {
    std::vector<std::string> args;
    // The mask before the change. For {"+D", "-W"} it is 0x43: setting D (0x10) gives 0x53,
    // clearing W (2) gives 0x51, and bit 6, which has no letter, survives.
    std::uint32_t from;
    std::uint32_t to;
  } cases[] = {
      {{"EWD"}, 0x3F, 0x13},
      {{"ew--d-"}, 0, 0x13},  // the form `sources` shows, either case
      {{"-"}, 0x3F, 0},
      {{"------"}, 0x3F, 0},
      {{"-W----"}, 0, 2},  // a whole mask, though it starts with '-'
      {{"+D"}, 3, 0x13},
      {{"+D", "-H"}, 0x23, 0x13},
      {{"-WI"}, 0x3F, 0x39},
      {{"+DC"}, 0, 0x18},
      {{"+D", "-D"}, 0x10, 0},  // the last switch of a level wins
      {{"EW"}, 0x4F, 3},        // a whole mask replaces unknown bits too
      {{"+D", "-W"}, 0x43, 0x51},  // switches keep the bits they do not name
  };
  // clang-format on
  for (const Case& c : cases) {
    tracectl::LevelChange change;
    std::string error;
    // The failure text reads args[0], so a row of this table needs at least one word.
    ASSERT_TRUE(tracectl::ParseLevelChange(c.args, &change, &error)) << c.args[0] << ": " << error;
    // Parsing does not see the current mask; Apply takes it, so the same parsed change can give
    // different results for different masks.
    EXPECT_EQ(change.Apply(c.from), c.to) << c.args[0];
  }
}

TEST(TracectlValues, BadLevelsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    // A part of the expected error, not all of it: the words around it may change, but the reason
    // itself must stay in the text.
    const char* message;
  } cases[] = {
      {{}, "no levels"},
      {{"EWX"}, "unknown level letter 'X'"},
      {{"+X"}, "unknown level letter 'X'"},
      {{"-Q"}, "unknown level letter 'Q'"},
      {{"+"}, "must be followed by level letters"},
      {{"EW", "+D"}, "not both"},
      {{"+D", "EW"}, "not both"},
      {{"EW", "ID"}, "one word"},
      {{""}, "empty level"},
      {{"E\x1b"}, "letter '?'"},  // a control character is not echoed as it is
  };
  for (const Case& c : cases) {
    tracectl::LevelChange change;
    std::string error;
    // One row has no words at all, so nothing here may read args[0]; the check below prints the
    // error instead.
    EXPECT_FALSE(tracectl::ParseLevelChange(c.args, &change, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Suffixes multiply by powers of 1000, not 1024, and the product must fit into 32 unsigned bits:
// 4G is 4000000000 and fits, 5G would be 5000000000 and does not.
TEST(TracectlValues, NumbersAndSizes) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
    // Tells a well-formed size that does not fit from text that is no size at all. Bad syntax
    // comes first: the digits of "99999999999999x" are out of range, yet the trailing letter makes
    // it a syntax error, so the flag must be false.
    bool too_large;
  } sizes[] = {
      {"0", true, 0, false},
      {"5000000", true, 5000000, false},
      {"5M", true, 5000000, false},
      {"5m", true, 5000000, false},
      {"500k", true, 500000, false},
      {"500K", true, 500000, false},
      {"4G", true, 4000000000u, false},
      {"4294967295", true, 4294967295u, false},
      {"4294967296", false, 0, true},
      {"5G", false, 0, true},
      {"99999999999999999999999", false, 0, true},
      {"1.5M", false, 0, false},
      {"M", false, 0, false},
      {"", false, 0, false},
      {"-1", false, 0, false},
      {" 5", false, 0, false},
      {"5MB", false, 0, false},
      {"12x", false, 0, false},
      {"99999999999999x", false, 0, false},
  };
  for (const Case& c : sizes) {
    std::uint32_t value = 0;
    // Starts as true so that a parser that leaves the flag alone is caught: it has to be written
    // on success and on bad syntax too.
    bool too_large = true;
    EXPECT_EQ(tracectl::ParseSize(c.text, &value, &too_large), c.ok) << c.text;
    EXPECT_EQ(too_large, c.too_large) << c.text;
    // Rows that are refused carry 0 only as a filler; what ParseSize leaves in value then is not
    // checked.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }

  std::uint32_t u = 0;
  EXPECT_TRUE(tracectl::ParseUnsigned("4294967295", &u));
  EXPECT_EQ(u, 4294967295u);
  for (const char* bad : {"4294967296", "", "+1", "-1", "1k", "0x10", "1 "}) {
    EXPECT_FALSE(tracectl::ParseUnsigned(bad, &u)) << bad;
  }
  std::int32_t s = 0;
  // The digits 2147483648 are one more than INT32_MAX, so they are valid with a minus and refused
  // without one below. A parser that reads a positive 32-bit number first and negates it
  // afterwards would fail here.
  EXPECT_TRUE(tracectl::ParseSigned("-2147483648", &s));
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_TRUE(tracectl::ParseSigned("+2", &s));
  EXPECT_EQ(s, 2);
  for (const char* bad : {"2147483648", "-2147483649", "-", "--1", "1e3"}) {
    EXPECT_FALSE(tracectl::ParseSigned(bad, &s)) << bad;
  }
}

TEST(TracectlValues, SizeTextAndOutputs) {
  // The short form appears only when a suffix divides the number exactly, and the largest such
  // suffix is used: 500000 is no whole number of millions and becomes 500k, while 1234 and 0 get
  // no short form.
  EXPECT_EQ(tracectl::SizeText(5000000), "5000000 (5M)");
  EXPECT_EQ(tracectl::SizeText(500000), "500000 (500k)");
  EXPECT_EQ(tracectl::SizeText(4000000000u), "4000000000 (4G)");
  EXPECT_EQ(tracectl::SizeText(1234), "1234");
  EXPECT_EQ(tracectl::SizeText(0), "0");

  std::int32_t index = -1;
  const char* names[] = {"debug", "files", "ring"};
  // The position in names is the output index, so the loop checks that ParseOutputName and
  // OutputName are inverses. Reordering the array breaks the test.
  for (std::int32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(tracectl::ParseOutputName(names[i], &index));
    EXPECT_EQ(index, i);
    EXPECT_EQ(tracectl::OutputName(i), names[i]);
  }
  // The usual spellings, whatever their case.
  ASSERT_TRUE(tracectl::ParseOutputName("Files", &index));
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(tracectl::ParseOutputName("RING", &index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(tracectl::ParseOutputName("file", &index));
  // An index outside 0 to 2 still gets a name. The command line accepts such indexes with --force,
  // as the rows with -1 and 7 further down show.
  EXPECT_EQ(tracectl::OutputName(3), "none");
  EXPECT_EQ(tracectl::OutputName(-1), "none");

  bool on = false;
  for (const char* yes : {"on", "true", "yes", "1", "ON", "Yes", "TRUE", "On"}) {
    // Reset to the opposite of the expected value before each word, so that a parser that returns
    // true without writing its result is caught.
    on = false;
    EXPECT_TRUE(tracectl::ParseOnOff(yes, &on) && on) << yes;
  }
  for (const char* no : {"off", "false", "no", "0", "OFF", "No", "False"}) {
    on = true;
    EXPECT_TRUE(tracectl::ParseOnOff(no, &on) && !on) << no;
  }
  EXPECT_FALSE(tracectl::ParseOnOff("ON ", &on));
  EXPECT_FALSE(tracectl::ParseOnOff("maybe", &on));
}

// Both slashes separate keys and empty pieces are dropped: "/PLT//PMP/" splits into five pieces,
// of which PLT and PMP remain. A path of separators alone gives an empty list, which stands for
// the root, but an empty text is an error.
TEST(TracectlValues, KeyPaths) {
  struct Case {
    const char* text;
    std::vector<std::u16string> keys;
  } good[] = {
      {"PLT\\PMP", {u"PLT", u"PMP"}},
      {"PLT/PMP", {u"PLT", u"PMP"}},
      {"/PLT//PMP/", {u"PLT", u"PMP"}},
      {"\\", {}},
      {"/", {}},
      {"\xC3\x84\xC3\x96\xC3\x9C", {u"\u00C4\u00D6\u00DC"}},  // three characters, six bytes
      {"A\xF0\x9F\x98\x80", {u"A\U0001F600"}},                // two characters, three UTF-16 units
  };
  for (const Case& c : good) {
    std::vector<std::u16string> keys;
    std::string error;
    ASSERT_TRUE(tracectl::ParseKeyPath(c.text, &keys, &error)) << c.text << ": " << error;
    EXPECT_EQ(keys, c.keys) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"", "empty key path"},
      {"PLTX", "the key 'PLTX' is too long: a key holds at most 3 UTF-16 code units, and this one needs 4"},
      {"PLT/ABCD/X", "'ABCD' is too long"},
      // Two characters, four UTF-16 units: the message says what is counted.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       "at most 3 UTF-16 code units, and this one needs 4 (a character beyond U+FFFF takes two)"},
      {"PL\tT", "control character"},
  };
  for (const Bad& c : bad) {
    // Holds a key beforehand to prove that a refused path leaves the caller's list as it was.
    // "PLT/ABCD/X" fails at its second key, and by then PLT must not have been stored.
    std::vector<std::u16string> keys = {u"untouched"};
    std::string error;
    EXPECT_FALSE(tracectl::ParseKeyPath(c.text, &keys, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(keys, std::vector<std::u16string>{u"untouched"});
  }
  // The root prints as a single backslash, which ParseKeyPath reads back as the root. Keys are
  // joined with a backslash, whichever separator was typed.
  EXPECT_EQ(tracectl::KeyPathText({}), "\\");
  EXPECT_EQ(tracectl::KeyPathText({u"PLT", u"PMP"}), "PLT\\PMP");
}

TEST(TracectlValues, SourceNamesAreRefusedRatherThanCut) {
  std::u16string name;
  std::string error;
  EXPECT_TRUE(tracectl::CheckSourceName(std::string(64, 'n'), &name, &error));
  EXPECT_EQ(name.size(), 64u);
  // Blanks, quotes and a backslash are ordinary characters in a name, unlike in a key path, where
  // the backslash separates.
  EXPECT_TRUE(tracectl::CheckSourceName("Pumpe \xE2\x80\x93 \xC3\x9C \"q\" \\", &name, &error));
  EXPECT_EQ(name, u"Pumpe \u2013 \u00DC \"q\" \\");
  EXPECT_FALSE(tracectl::CheckSourceName(std::string(65, 'n'), &name, &error));
  // The message gives the length that was found, not only the limit of 64.
  EXPECT_NE(error.find("65 characters"), std::string::npos) << error;
  EXPECT_FALSE(tracectl::CheckSourceName("", &name, &error));
  EXPECT_FALSE(tracectl::CheckSourceName("a\nb", &name, &error));
  EXPECT_NE(error.find("control character"), std::string::npos);
}

TEST(TracectlValues, PrintableHidesTerminalControls) {
  // Only the escape byte is replaced. The "[31m" after it stays as plain text, because a terminal
  // does not act on it without the escape.
  EXPECT_EQ(tracectl::Printable("a\x1b[31mb"), "a?[31mb");
  // The two bytes of this character give a single '?', so the text is judged by decoded characters
  // and not byte by byte.
  EXPECT_EQ(tracectl::Printable("x\xC2\x85y"), "x?y");  // U+0085, a C1 control
  EXPECT_EQ(tracectl::Printable("\xC3\x9C\x7F"), "\xC3\x9C?");
  EXPECT_EQ(tracectl::Printable("PLT\\PMP"), "PLT\\PMP");
}

// Returns a value, so it has to use EXPECT_TRUE: the fatal ASSERT macros of GoogleTest compile
// only in functions that return void. After a refused line the caller's checks therefore still
// run, on whatever the parser left in the request.
Request Parsed(const std::vector<std::string>& args) {
  Request request;
  std::string error;
  EXPECT_TRUE(tracectl::ParseRequest(args, &request, &error)) << error;
  return request;
}

TEST(TracectlCommandLine, AcceptedRequests) {
  Request r = Parsed({"status"});
  EXPECT_EQ(r.command, Command::kStatus);
  EXPECT_FALSE(r.json);

  r = Parsed({"--json", "sources"});  // options may come first
  EXPECT_EQ(r.command, Command::kSources);
  EXPECT_TRUE(r.json);

  struct SetCase {
    // Values that need --force are listed here with it: 0 for files, size and queue, and output
    // indexes outside 0 to 2. Their refusals without it are in UsageErrorsSayWhatIsWrong. The "-1"
    // must be read as a value although it starts like an option.
    std::vector<std::string> args;
    Setting setting;
    std::int64_t number;
  } sets[] = {
      {{"set", "output", "debug"}, Setting::kOutput, 0},
      {{"set", "output", "ring"}, Setting::kOutput, 2},
      {{"set", "output", "1"}, Setting::kOutput, 1},
      {{"set", "output", "-1", "--force"}, Setting::kOutput, -1},
      {{"set", "output", "7", "--force"}, Setting::kOutput, 7},
      {{"set", "files", "3"}, Setting::kFiles, 3},
      {{"set", "files", "0", "--force"}, Setting::kFiles, 0},
      {{"set", "size", "20M"}, Setting::kSize, 20000000},
      {{"set", "size", "0", "--force"}, Setting::kSize, 0},
      {{"set", "queue", "500"}, Setting::kQueue, 500},
      {{"--live", "set", "queue", "0", "--force"}, Setting::kQueue, 0},
  };
  for (const SetCase& c : sets) {
    r = Parsed(c.args);
    EXPECT_EQ(r.command, Command::kSet);
    EXPECT_EQ(r.setting, c.setting) << c.args[2];
    EXPECT_EQ(r.number, c.number) << c.args[2];
  }
  r = Parsed({"set", "sync", "on", "--live"});
  EXPECT_EQ(r.setting, Setting::kSync);
  EXPECT_TRUE(r.on);
  EXPECT_TRUE(r.live);

  r = Parsed({"add", "PLT/PMP", "Pump manager"});
  EXPECT_EQ(r.command, Command::kAdd);
  // The extra parentheses are needed because the preprocessor would otherwise take the comma
  // between the braces as the start of another macro argument.
  EXPECT_EQ(r.path, (std::vector<std::u16string>{u"PLT", u"PMP"}));
  EXPECT_EQ(r.name, u"Pump manager");

  r = Parsed({"level", "PLT", "+D", "-H", "--recursive"});  // "-H" is a level, not an option
  EXPECT_EQ(r.command, Command::kLevel);
  EXPECT_TRUE(r.recursive);
  // Proves that both switch words reached the level change: 0x23 with D set is 0x33, and with H
  // cleared 0x13.
  EXPECT_EQ(r.levels.Apply(0x23), 0x13u);

  r = Parsed({"level", "/", "EW"});
  // An empty path is a valid target for level, where it means the root; add and remove refuse it.
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(r.levels.Apply(0), 3u);

  // The "--" itself is not counted as an argument, so ABC is the path and "--live" the name.
  r = Parsed({"add", "--", "ABC", "--live"});  // after "--" nothing is an option
  EXPECT_FALSE(r.live);
  EXPECT_EQ(r.name, u"--live");

  r = Parsed({"register", "/opt/app//"});
  EXPECT_EQ(r.folder, "/opt/app");
  r = Parsed({"log", "off"});
  EXPECT_EQ(r.command, Command::kLog);
  EXPECT_FALSE(r.on);

  struct HelpCase {
    std::vector<std::string> args;
    Command command;
    // The command whose help is wanted; empty asks for the text of the program as a whole, as
    // HelpText does with an empty name.
    const char* topic;
  } helps[] = {
      {{"--help"}, Command::kHelp, ""},
      {{"-h"}, Command::kHelp, ""},
      {{"help"}, Command::kHelp, ""},
      {{"help", "level"}, Command::kHelp, "level"},
      {{"set", "--help"}, Command::kHelp, "set"},
      {{"set", "output", "3", "--help"}, Command::kHelp, "set"},  // help wins over a bad value
      {{"--version"}, Command::kVersion, ""},
  };
  for (const HelpCase& c : helps) {
    r = Parsed(c.args);
    EXPECT_EQ(r.command, c.command) << c.args[0];
    EXPECT_EQ(r.help_topic, c.topic) << c.args[0];
  }
}

// An option that exists but does not belong to the command gets another message than an unknown
// one. Rows that expect just "--force" check that the refusal names the option that lifts it.
TEST(TracectlCommandLine, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"stauts"}, "unknown command 'stauts'; did you mean 'status'?"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"status", "--bogus"}, "unknown option '--bogus'"},
      {{"set", "files", "5", "--json"}, "--json is not an option of set"},
      {{"status", "--live"}, "--live is not an option of status"},
      {{"load", "--force"}, "--force is not an option of load"},
      {{"status", "extra"}, "too many arguments"},
      {{"set"}, "set needs a setting and a value"},
      {{"set", "files"}, "exactly one value"},
      {{"set", "colour", "red"}, "unknown setting 'colour'"},
      {{"set", "output", "3"}, "output index 3 is outside 0 to 2"},
      {{"set", "output", "-1"}, "outside 0 to 2"},
      {{"set", "output", "loud"}, "'loud' is not an output"},
      {{"set", "files", "0"}, "--force"},
      {{"set", "files", "ten"}, "'ten' is not a number"},
      {{"set", "queue", "0"}, "drops every record"},
      {{"set", "size", "5000M"}, "'5000M' is too large"},
      {{"set", "size", "5Q"}, "'5Q' is not a size"},
      {{"set", "size", "0"}, "--force"},
      {{"set", "sync", "maybe"}, "'maybe' is neither on nor off"},
      {{"add", "PLTX", "Name"}, "'PLTX' is too long: a key holds at most 3 UTF-16 code units"},
      {{"add", "/", "Name"}, "the root cannot be added"},
      {{"add", "PLT"}, "missing arguments"},
      {{"add", "PLT", std::string(65, 'a')}, "at most 64"},
      {{"remove", "\\"}, "the root cannot be removed"},
      {{"level", "PLT", "EWQ"}, "unknown level letter 'Q'"},
      {{"level", "PLT"}, "missing arguments"},
      {{"register", "relative/path"}, "absolute path"},
      {{"register"}, "missing arguments"},
      {{"log", "maybe"}, "neither on nor off"},
      {{"help", "nope"}, "unknown command 'nope'"},
  };
  for (const Case& c : cases) {
    Request request;
    std::string error;
    // The first row has no arguments, so args[0] may be read only after the test for empty.
    EXPECT_FALSE(tracectl::ParseRequest(c.args, &request, &error)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
  }
}

TEST(TracectlCommandLine, EveryCommandHasHelp) {
  std::string program = tracectl::HelpText("");
  // The names are written out by hand, so a new command is covered only once it is added here.
  for (const char* name : {"status", "set", "sources", "add", "remove", "level", "save", "load", "repair",
                           "register", "log", "help"}) {
    std::string help = tracectl::HelpText(name);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(help.rfind(std::string("Usage: tracectl ") + name, 0), 0u) << name;
    if (std::string(name) != "help") {
      // The blanks are part of the search, so a name that merely occurs inside a longer word does
      // not count as listed.
      EXPECT_NE(program.find(std::string("  ") + name + " "), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(tracectl::HelpText("bogus").empty());
}

TEST(TracectlJson, EscapesParseBackToTheSameText) {
  // An array and not a pointer, so that sizeof gives the full length; a string built from a
  // pointer would end at the embedded NUL. The blanks after \x01 and \x1b matter too: a hex escape
  // swallows all hex digits that follow, and "esc" and "del" begin with such digits.
  static const char kControls[] = "nul\0one\x01 esc\x1b del\x7f";
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\",
      "tab\tline\nreturn\rback\bfeed\f",
      std::string(kControls, sizeof kControls - 1),
      "\xC3\x9C\xE2\x80\x93\xF0\x9F\x98\x80",  // two-, three- and four-byte characters
      "C:\\Temp\\traceconfig.dat",
  };
  for (const std::string& text : texts) {
    tracectl::JsonWriter writer;
    writer.BeginObject().Member("t", text).EndObject();
    ctltest::Json json;
    std::string error;
    // Checks that the reader gets the original text back, not which escape the writer chose, so
    // either valid spelling of a character passes.
    ASSERT_TRUE(ctltest::JsonReader::Parse(writer.Text(), &json, &error)) << error << "\n" << writer.Text();
    EXPECT_EQ(json["t"].text, text);
  }
  // Malformed UTF-8 becomes U+FFFD, so the document stays valid.
  tracectl::JsonWriter writer;
  // Two kinds of bad input: 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character
  // that the end of the text cuts off. Each becomes one U+FFFD, which is EF BF BD in UTF-8. The
  // literals are split because "\xFFb" would be read as one escape.
  writer.BeginArray()
      .String(
          "a\xFF"
          "b\xC3")
      .EndArray();
  ctltest::Json json;
  std::string error;
  ASSERT_TRUE(ctltest::JsonReader::Parse(writer.Text(), &json, &error)) << error;
  EXPECT_EQ(json.items.at(0).text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(TracectlJson, NestedValues) {
  tracectl::JsonWriter writer;
  // Members and elements follow both empty and filled containers, so the writer must still place
  // commas correctly after a nested value has ended.
  writer.BeginObject()
      .Member("n", -5)
      .Member("u", 4294967295u)
      .Member("b", true)
      .Key("none")
      .Null()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("list")
      .BeginArray()
      .Number(1)
      .BeginObject()
      .Member("k", "v")
      .EndObject()
      .Bool(false)
      .EndArray()
      .Key("obj")
      .BeginObject()
      .EndObject()
      .EndObject();
  ctltest::Json json;
  std::string error;
  ASSERT_TRUE(ctltest::JsonReader::Parse(writer.Text(), &json, &error)) << error << "\n" << writer.Text();
  EXPECT_EQ(json["n"].number, -5);
  // Above INT32_MAX: a writer that passed this through a signed 32-bit number would print -1.
  EXPECT_EQ(json["u"].number, 4294967295);
  EXPECT_TRUE(json["b"].boolean);
  // A null member has to be present, so its presence is checked apart from its value.
  EXPECT_TRUE(json.Has("none") && json["none"].IsNull());
  EXPECT_EQ(json["empty"].type, ctltest::Json::Type::kArray);
  EXPECT_TRUE(json["empty"].items.empty());
  // Has to end the test on a wrong size, because the next line reads element 1.
  ASSERT_EQ(json["list"].items.size(), 3u);
  EXPECT_EQ(json["list"].items[1]["k"].text, "v");
  EXPECT_EQ(json["obj"].type, ctltest::Json::Type::kObject);
}

TEST(TracectlTable, ColumnsAlignByCharacters) {
  tracectl::Table table(
      {"Key path", "Name", "Id"},
      {tracectl::Table::Align::kLeft, tracectl::Table::Align::kLeft, tracectl::Table::Align::kRight});
  table.AddRow({"\\", "Trace Sources", "0"});
  table.AddRow({"\xC3\x84\xC3\x96\xC3\x9C", "Pumpe\x1b", "1023"});  // ÄÖÜ: three characters
  // Columns are as wide as their widest cell, here 8, 13 and 4 characters, with two blanks between
  // them. ÄÖÜ is padded by 5 and followed by the gap, 7 blanks in all; counting its six bytes
  // would give only 4 and shift the row. The escape character in a cell is shown as '?' and takes
  // one place.
  EXPECT_EQ(table.Render(),
            "Key path  Name             Id\n"
            "\\         Trace Sources     0\n"
            "\xC3\x84\xC3\x96\xC3\x9C       Pumpe?         1023\n");

  // With all headings empty no heading line is printed, and with no alignments given the columns
  // are left-aligned.
  tracectl::Table lines({"", ""}, {});
  lines.AddRow({"Label:", "value"});
  lines.AddRow({"Longer label:", ""});  // no blanks at the end of a line
  EXPECT_EQ(lines.Render(), "Label:         value\nLonger label:\n");
}

}  // namespace
