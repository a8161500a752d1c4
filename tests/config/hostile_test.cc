// Every process on the machine may write the area and anyone may edit
// "traceconfig.dat": no content of either may crash a process or make it loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"

namespace {

using cfgtest::ChildKeys;
using cfgtest::KeyPath;
using cfgtest::U8;

class HostileTableTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    root_source_ = config_.GetRootSource();
    a_ = Add(nullptr, u"A");
    b_ = Add(a_, u"B");
    c_ = Add(nullptr, u"C");
    ASSERT_EQ(GetSourceIndex(c_), 3u);
  }
  TRACE_SOURCE* Add(TRACE_SOURCE* parent, const char16_t* key) {
    return config_.FindSource(parent, key, nullptr, true);
  }
  std::uint32_t Used() {
    std::uint32_t used = 0, free = 0;
    config_.GetSourceCounts(used, free);
    return used;
  }

  CCommonTracerConfigEx config_{false, true};
  TRACE_SOURCE* root_source_ = nullptr;
  TRACE_SOURCE* a_ = nullptr;  // slot 1, below the root
  TRACE_SOURCE* b_ = nullptr;  // slot 2, below A
  TRACE_SOURCE* c_ = nullptr;  // slot 3, below the root after A
};

TEST_F(HostileTableTest, LinksOutOfRangeOrToFreeSlotsCountAsNone) {
  for (std::uint32_t bad : {1024u, 5000u, 0xFFFFFFFFu, 9u /* a free slot */}) {
    SCOPED_TRACE(bad);
    // A first-child link: the list is empty.
    root_source_->dwFirstChild = bad;
    EXPECT_FALSE(root_source_->HasChildren());
    EXPECT_EQ(root_source_->FindChild(u"A"), nullptr);
    EXPECT_EQ(config_.FindSource(nullptr, u"A", nullptr, false), root_source_);
    root_source_->dwFirstChild = 1;

    // A sibling link: the list ends there.
    a_->dwNextSibling = bad;
    EXPECT_EQ(ChildKeys(root_source_), "A");
    EXPECT_EQ(a_->GetNextSibling(), nullptr);
    EXPECT_EQ(config_.FindSource(nullptr, u"C", nullptr, false), root_source_);
    a_->dwNextSibling = 3;

    // A parent link: no parent, so the path and the level test stop at the source.
    b_->dwParent = bad;
    EXPECT_EQ(b_->GetParent(), nullptr);
    EXPECT_EQ(KeyPath(b_), u"");
    a_->dwLevelMask = 0;
    EXPECT_TRUE(b_->IsEnabled(3));
    a_->dwLevelMask = 3;
    TRACE_SOURCE* ref = b_;
    EXPECT_FALSE(config_.RemoveSource(ref)) << "no parent to unlink it from";
    b_->dwParent = 1;
    EXPECT_EQ(KeyPath(b_), u"A\\B");
  }
  // A child added where the first-child link is bad replaces the bad link.
  root_source_->dwFirstChild = 7000;
  TRACE_SOURCE* d = Add(nullptr, u"D");
  EXPECT_NE(d, root_source_);
  EXPECT_EQ(ChildKeys(root_source_), "D");
}

TEST_F(HostileTableTest, SiblingCyclesEndEveryWalk) {
  for (std::uint32_t back : {1u, 3u}) {  // C -> A, or C -> C
    SCOPED_TRACE(back);
    c_->dwNextSibling = back;
    EXPECT_EQ(root_source_->FindChild(u"ZZZ"), nullptr);
    EXPECT_EQ(config_.FindSource(nullptr, u"C", nullptr, false), c_);
    std::uint32_t before = Used();
    TRACE_SOURCE* fresh = config_.GetSourceTable()->Allocate(u"N", nullptr);
    EXPECT_FALSE(root_source_->AddChild(fresh)) << "the list has no end to append to";
    EXPECT_EQ(config_.FindSource(nullptr, u"ZZZ", nullptr, true), root_source_);
    EXPECT_EQ(Used(), before + 1) << "the source that could not be linked was released again";
    config_.GetSourceTable()->UpdateSlot(GetSourceIndex(fresh), CCommonAllocationTable::kRelease);
    EXPECT_FALSE(root_source_->RemoveChild(b_)) << "not in the list";
    c_->dwNextSibling = 0;
  }
}

TEST_F(HostileTableTest, ParentCyclesEndEveryWalk) {
  // A and B are each other's parent.
  a_->dwParent = 2;
  std::u16string path = KeyPath(b_);
  EXPECT_EQ(path, u"A\\B") << "each source once";
  a_->dwLevelMask = b_->dwLevelMask = 0x3F;
  EXPECT_TRUE(b_->IsEnabled(0x3F));
  a_->dwLevelMask = 1;
  EXPECT_FALSE(b_->IsEnabled(2));
  std::u16string names;
  b_->BuildNamePath(names);
  TRACE_SOURCE* ref = a_;
  EXPECT_FALSE(config_.RemoveSource(ref)) << "a source that is its own ancestor";
  EXPECT_EQ(Used(), 4u);
  EXPECT_EQ(config_.GetRootSource(), root_source_);
}

TEST_F(HostileTableTest, ChildLinksBackToAnAncestorFreeNoAncestor) {
  // B's child list starts at its own parent A, whose sibling C follows: by the
  // links C is B's child, A is not (an ancestor never is).
  b_->dwFirstChild = 1;
  TRACE_SOURCE* ref = b_;
  EXPECT_TRUE(config_.RemoveSource(ref));
  EXPECT_EQ(config_.GetSourceById(0), root_source_);
  EXPECT_NE(config_.GetSourceById(1), nullptr) << "A survives";
  EXPECT_EQ(config_.GetSourceById(3), nullptr) << "C went as B's child";
  EXPECT_EQ(ChildKeys(root_source_), "A");
  EXPECT_EQ(Used(), 2u);

  // A source that is its own child.
  TRACE_SOURCE* d = Add(nullptr, u"D");
  d->dwFirstChild = GetSourceIndex(d);
  ref = d;
  EXPECT_TRUE(config_.RemoveSource(ref));
  EXPECT_EQ(ChildKeys(root_source_), "A");
  EXPECT_EQ(Used(), 2u);
}

TEST_F(HostileTableTest, DeepTreesWalkWithoutRecursion) {
  TRACE_SOURCE* parent = c_;
  std::u16string expected = u"C\\";
  for (int i = 0; i < 1020; ++i) {
    parent = Add(parent, u"X");
    expected += u"X\\";
  }
  ASSERT_EQ(Used(), 1024u);
  expected.pop_back();  // the deepest has no children
  EXPECT_EQ(KeyPath(parent), expected);
  EXPECT_TRUE(parent->IsEnabled(3));
  TRACE_SOURCE probe{};
  probe.szKey[0] = u'X';
  std::u16string walk;
  for (int i = 0; i < 1019; ++i) walk += u"X/";
  EXPECT_EQ(config_.FindSourceByPath((u"C/" + walk).c_str(), &probe), parent);

  // The deepest source's parent link closes a cycle through the whole chain.
  std::uint32_t deepest = GetSourceIndex(parent);
  c_->dwParent = deepest;
  EXPECT_LE(KeyPath(parent).size(), 2u * 1024);
  c_->dwParent = 0;

  TRACE_SOURCE* ref = c_;
  EXPECT_TRUE(config_.RemoveSource(ref));
  EXPECT_EQ(Used(), 3u);
}

TEST_F(HostileTableTest, UnterminatedKeyAndNameStayInTheirFields) {
  for (char16_t& unit : c_->szKey) unit = u'K';
  for (char16_t& unit : c_->szName) unit = u'N';
  c_->wPadding = u'P';
  EXPECT_EQ(KeyPath(c_), u"KKKK");
  std::u16string names;
  c_->BuildNamePath(names);
  EXPECT_EQ(names, std::u16string(65, u'N'));
  EXPECT_EQ(config_.FindSource(nullptr, u"KKK", nullptr, false), c_) << "three characters compared";
  TRACE_SOURCE* found = config_.FindSourceByPath(u"", c_);
  EXPECT_EQ(found, c_);
}

// --- Files --------------------------------------------------------------------

std::string AppFolder() { return U8(CCommonTracerConfigEx::GetDefaultAppPath()); }
std::string PrimaryFile() { return AppFolder() + "/traceconfig.dat"; }
std::string AreaBytes() { return cttest::ReadFile(platform::ObjectPath(kConfigGlobalName)); }

std::string ValidHeader() {
  TRACE_CONFIG_HEADER header;
  std::memset(&header, 0, sizeof header);
  std::u16string signature = u"TRACE_CONFIG_EX";
  std::copy(signature.begin(), signature.end(), header.szSignature);
  header.dwVersion = 1;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// Every operation on every slot of a table, and the counts stay sound.
void ExerciseEverything(CCommonTracerConfigEx& config) {
  CCommonAllocationTable* table = config.GetSourceTable();
  ASSERT_NE(table, nullptr);
  const char16_t* keys[] = {u"A", u"B", u"AB", u"ABC", u"\xFFFF", u""};
  for (std::uint32_t id = 0; id < 1024; ++id) {
    TRACE_SOURCE* source = config.GetSourceById(id);
    if (source == nullptr) continue;
    std::u16string keys_path, names_path;
    source->BuildKeyPath(keys_path);
    source->BuildNamePath(names_path);
    EXPECT_LE(keys_path.size(), 1024u * 5);
    EXPECT_LE(names_path.size(), 1024u * 66);
    source->IsEnabled(1);
    source->GetParent();
    source->HasChildren();
    for (const char16_t* key : keys) {
      config.FindSource(source, key, nullptr, false);
      config.FindSourceByPath(key, source);
    }
    config.FindSourceByPath(keys_path.c_str(), source);
    EXPECT_EQ(GetSourceIndex(source), id);
  }
  for (std::uint32_t id = 1; id < 1024; ++id) {
    TRACE_SOURCE* source = config.GetSourceById(id);
    if (source != nullptr) config.RemoveSource(source);
  }
  config.FindSource(nullptr, u"NEW", nullptr, true);
  std::uint32_t used = 0, free = 0;
  ASSERT_TRUE(config.GetSourceCounts(used, free));
  EXPECT_EQ(used + free, 1024u);
}

class HostileFileTest : public cttest::RootedTest {
 protected:
  void SetUp() override { platform::MakeDirectories(AppFolder()); }
};

TEST_F(HostileFileTest, ShortFileReplacesOnlyWhatItHolds) {
  // Data that ends before the root's bit of the bitmap leaves the table
  // without a root: that file is refused (the root alone), see
  // AFileWithoutARootGivesOnlyTheRoot.
  for (std::size_t data : {132u, 132u + 160u + 7u}) {
    SCOPED_TRACE(data);
    cttest::TempRoot root;
    platform::MakeDirectories(AppFolder());
    std::string bytes(data, '\0');
    for (std::size_t i = 0; i < data; ++i) bytes[i] = static_cast<char>(0xA0 + i % 50);
    if (data >= 8) bytes.replace(4, 4, std::string("\x07\0\0\0", 4));  // slots 0..2 in use
    cttest::WriteFile(PrimaryFile(), ValidHeader() + bytes);
    CCommonTracerConfigEx config(true, true);
    ASSERT_TRUE(config.HasArea());
    std::string area = AreaBytes();
    // The file's change counter (its first four bytes) is never taken.
    const std::size_t taken = data < 4 ? 4 : data;
    EXPECT_EQ(area.substr(24, taken - 4), bytes.substr(std::min<std::size_t>(4, data)))
        << "the bytes read replace the start";
    EXPECT_EQ(area.substr(20 + taken), std::string(164000 - 20 - taken, '\0')) << "the rest keeps its zeros";
    EXPECT_EQ(config.GetSourceChangeCount(), 1u);
    ExerciseEverything(config);
  }
}

TEST_F(HostileFileTest, OverLongFileFillsTheAreaAndNoMore) {
  std::string data(kConfigFileDataSize + 5000, '\x5A');
  data[4] = '\x5B';  // the root's slot in use: the file is taken
  cttest::WriteFile(PrimaryFile(), ValidHeader() + data);
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  std::string area = AreaBytes();
  ASSERT_EQ(area.size(), 164000u);
  EXPECT_EQ(area.substr(24), data.substr(4, kConfigFileDataSize - 4));
  ExerciseEverything(config);
}

// Anyone may make a FIFO in the temp folder and in the settings folder; opening
// one for reading would wait for a writer that never comes.
TEST_F(HostileFileTest, FifosPlantedInTheSharedFoldersAreNoFiles) {
  ASSERT_TRUE(CCommonTracerConfigEx::CreateSettingsFolder());
  ASSERT_TRUE(platform::MakeDirectories(platform::TempFolder()));
  for (const std::string& path :
       {U8(CCommonTracerConfigEx::GetSettingsFilePath()), platform::TempFolder() + "/traceconfig.dat"}) {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
  }
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::LoadSettingsFromRegistry")) << "the file did not open";
  EXPECT_EQ(config.GetQueueLimit(), 200u);
  std::uint32_t used = 0, free = 0;
  ASSERT_TRUE(config.GetSourceCounts(used, free));
  EXPECT_EQ(used, 1u) << "only the root";
  EXPECT_TRUE(log.StartingWith("Trying to read").empty());
}

TEST_F(HostileFileTest, ValidHeaderWithGarbageSlots) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string data(kConfigFileDataSize, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    auto* table = reinterpret_cast<CCommonAllocationTable*>(data.data());
    // Half the seeds keep links mostly within the table, so that cycles and
    // links to free slots abound; the others keep the raw random links.
    if (seed % 2 == 0) {
      for (TRACE_SOURCE& slot : table->m_aSlots) {
        slot.dwParent = rng() % 1100;
        slot.dwFirstChild = rng() % 1100;
        slot.dwNextSibling = rng() % 1100;
        slot.szKey[0] = static_cast<char16_t>(u'A' + rng() % 3);
        slot.szKey[1] = static_cast<char16_t>(rng() % 2 ? 0 : u'B');
      }
      for (std::uint32_t& word : table->m_adwBitmap) word |= rng();
    }
    table->m_adwBitmap[0] |= 1;  // the root's slot in use: the file is taken
    cttest::TempRoot root;
    platform::MakeDirectories(AppFolder());
    cttest::WriteFile(PrimaryFile(), ValidHeader() + data);
    CCommonTracerConfigEx config(true, true);
    ASSERT_TRUE(config.HasArea());
    EXPECT_EQ(AreaBytes().substr(24), data.substr(4)) << "all but the file's change counter";
    ExerciseEverything(config);
  }
}

}  // namespace
