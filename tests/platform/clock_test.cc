#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/test_util.h"
#include "platform/process.h"

namespace {

// Sets TZ (and TZDIR) for one test and puts the old values back.
class ZoneEnv {
 public:
  ZoneEnv() {
    Save("TZ", &had_tz_, &tz_);
    Save("TZDIR", &had_dir_, &dir_);
  }
  ~ZoneEnv() {
    Restore("TZ", had_tz_, tz_);
    Restore("TZDIR", had_dir_, dir_);
  }

 private:
  static void Save(const char* name, bool* had, std::string* value) {
    const char* v = std::getenv(name);
    *had = v != nullptr;
    if (v != nullptr) *value = v;
  }
  static void Restore(const char* name, bool had, const std::string& value) {
    if (had) {
      platform::SetEnv(name, value);
    } else {
      platform::UnsetEnv(name);
    }
  }
  bool had_tz_ = false, had_dir_ = false;
  std::string tz_, dir_;
};

// A minimal TZif file: header of the given version, no transitions, then the rule.
std::string ZoneFile(char version, const std::string& rule) {
  std::string header = "TZif";
  header.push_back(version);
  header.append(15, '\0');
  header.append(24, '\0');  // six zero counts
  std::string data = header;
  if (version >= '2') data += header + "\n" + rule + "\n";
  return data;
}

TEST(ClockTest, CurrentUtcTimeIsTheRealTimeClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const platform::UtcTime t = platform::CurrentUtcTime();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t ms = t.seconds * 1000 + t.milliseconds;
  EXPECT_LT(t.milliseconds, 1000u);
  EXPECT_GE(ms, before - 1);  // the two clocks may round differently
  EXPECT_LE(ms, after + 1);
}

TEST(ClockTest, RuleFromZoneFile) {
  cttest::TempRoot root;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"v2", ZoneFile('2', "CET-1CEST,M3.5.0,M10.5.0/3"), "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"v3 angle brackets", ZoneFile('3', "<+03>-3"), "<+03>-3"},
      {"rule-less", ZoneFile('2', ""), ""},
      {"v1 has no rule", ZoneFile('\0', "ignored"), ""},
      {"not tzif", std::string(60, 'x') + "\nEST5\n", ""},
      {"no final line feed", ZoneFile('2', "EST5").substr(0, ZoneFile('2', "EST5").size() - 1), ""},
      {"control character", ZoneFile('2', "EST\t5"), ""},
  };
  for (const auto& c : cases) {
    const std::string path = root / c.name;
    cttest::WriteFile(path, c.bytes);
    EXPECT_EQ(platform::ZoneRuleFromFile(path), c.want) << c.name;
  }
  EXPECT_EQ(platform::ZoneRuleFromFile(root / "missing"), "");
  EXPECT_EQ(platform::ZoneRuleFromFile(root.path()), "") << "a folder is no zone file";
}

TEST(ClockTest, LocalZoneRuleFollowsTz) {
  ZoneEnv env;
  cttest::TempRoot root;
  cttest::WriteFile(root / "zones/Test/Zone", ZoneFile('2', "AAA-2BBB,M4.1.0,M9.5.0"));
  platform::SetEnv("TZDIR", root / "zones");
  struct Case {
    std::string tz;
    std::string want;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"Test/Zone", "AAA-2BBB,M4.1.0,M9.5.0"},
      {":Test/Zone", "AAA-2BBB,M4.1.0,M9.5.0"},
      {":" + (root / "zones/Test/Zone"), "AAA-2BBB,M4.1.0,M9.5.0"},
      {":Test/Missing", ""},
      {"Test/../Test/Zone", "Test/../Test/Zone"},  // never looked up: taken as a rule
      {"", ""},
  };
  for (const auto& c : cases) {
    platform::SetEnv("TZ", c.tz);
    EXPECT_EQ(platform::LocalZoneRule(), c.want) << "TZ=" << c.tz;
  }
  platform::UnsetEnv("TZ");
  EXPECT_EQ(platform::LocalZoneRule(), platform::ZoneRuleFromFile("/etc/localtime"));
}

TEST(ClockTest, LocaleFormatsOfTheInvariantLocale) {
  platform::CivilFields f;
  f.year = 2024, f.month = 3, f.day = 5, f.hour = 7, f.minute = 8, f.second = 9;
  f.day_of_week = 2, f.day_of_year = 64;
  std::string out;
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kShortDate, f, &out));
  EXPECT_EQ(out, "03/05/24");
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kLongDate, f, &out));
  EXPECT_EQ(out, "Tuesday, 03/05/24");
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kTime, f, &out));
  EXPECT_EQ(out, "07:08:09");
  EXPECT_FALSE(platform::FormatLocaleTime("xx_NOWHERE.UTF-8", platform::LocaleFormat::kTime, f, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(platform::FormatLocaleTime("", platform::LocaleFormat::kTime, f, &out))
      << "the environment's locale always formats";
  EXPECT_FALSE(out.empty());
}

}  // namespace
