// The trace-source tree: lookups with and without creation, paths, removal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"

namespace {

using cfgtest::ChildKeys;
using cfgtest::KeyPath;

// Runs the source tree against a table of its own for each test: gtest builds a new fixture every
// time, so slot numbers and counts start from the same state. Tests grow a tree through Add, then
// check it by slot number, by the number of used slots and by the order of child keys. The root
// already holds slot 0, so the first source added gets slot 1 and each expected count includes the
// root. Some tests bypass Add and work on the allocation table or on single sources directly.
class SourceTest : public cttest::RootedTest {
 protected:
  // A null parent stands for the root. The result is not always a new source: a key that already
  // exists below the parent gives the existing one, and a full table gives null.
  TRACE_SOURCE* Add(TRACE_SOURCE* parent, const char16_t* key, const char16_t* name = nullptr) {
    return config_.FindSource(parent, key, name, true);
  }
  // Index 0 is ambiguous: the root has it, but null and a pointer to a free slot give 0 as well.
  std::uint32_t Id(const TRACE_SOURCE* source) { return config_.GetSourceTable()->GetIndex(source); }
  // Each call also checks that used and free slots add up to the whole table of 1024.
  std::uint32_t Used() {
    std::uint32_t used = 0, free = 0;
    EXPECT_TRUE(config_.GetSourceCounts(used, free));
    EXPECT_EQ(used + free, 1024u);
    return used;
  }

  CCommonTracerConfigEx config_{false, true};  // a private block of the same layout
};

TEST_F(SourceTest, NewTableHoldsOnlyTheRoot) {
  TRACE_SOURCE* root = config_.GetRootSource();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, config_.GetSourceById(0));
  EXPECT_EQ(std::u16string(root->szName), u"Trace Sources");
  EXPECT_EQ(std::u16string(root->szKey), u"");
  EXPECT_EQ(root->dwLevelMask, 3u);
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_FALSE(root->HasChildren());
  EXPECT_EQ(Used(), 1u);
  EXPECT_EQ(config_.GetSourceById(1), nullptr);
  // The valid indexes are 0 to 1023. Index 1 above is in range but free, 1024 is one past the end,
  // and both give null.
  EXPECT_EQ(config_.GetSourceById(1024), nullptr);
  EXPECT_EQ(KeyPath(root), u"");
  // Every lookup of the front end yields the root: only Error and Warning pass.
  EXPECT_EQ(config_.FindSource(nullptr, u"ANY", nullptr, false), root);
  EXPECT_TRUE(root->IsEnabled(1 | 2));
  EXPECT_FALSE(root->IsEnabled(4));
}

TEST_F(SourceTest, FindSourceWithAndWithoutCreation) {
  TRACE_SOURCE* root = config_.GetRootSource();
  EXPECT_EQ(config_.FindSource(nullptr, u"PLT", nullptr, false), root);
  EXPECT_EQ(Used(), 1u) << "a lookup without creation creates nothing";
  // A null key gives null even with creation on, unlike an unknown key without creation, which
  // gives the parent.
  EXPECT_EQ(config_.FindSource(nullptr, nullptr, nullptr, true), nullptr);

  TRACE_SOURCE* plt = Add(nullptr, u"PLT", u"Platform");
  ASSERT_NE(plt, root);
  EXPECT_EQ(Id(plt), 1u);
  EXPECT_EQ(plt->dwLevelMask, 3u);
  EXPECT_EQ(std::u16string(plt->szName), u"Platform");
  EXPECT_EQ(plt->GetParent(), root);
  TRACE_SOURCE* drv = Add(nullptr, u"DRV");
  TRACE_SOURCE* pmp = Add(plt, u"PMP");
  EXPECT_EQ(Id(drv), 2u);
  EXPECT_EQ(Id(pmp), 3u);
  EXPECT_EQ(ChildKeys(root), "PLT,DRV") << "a new child goes to the end of the list";
  EXPECT_EQ(pmp->GetParent(), plt);
  EXPECT_EQ(std::u16string(pmp->szName), u"") << "a null name leaves the name empty";

  // Found again rather than created twice; an unknown key below a parent gives the parent.
  EXPECT_EQ(Add(nullptr, u"PLT"), plt);
  EXPECT_EQ(config_.FindSource(plt, u"PMP", nullptr, false), pmp);
  EXPECT_EQ(config_.FindSource(plt, u"XYZ", nullptr, false), plt);
  EXPECT_EQ(Used(), 4u);
  EXPECT_EQ(GetSourceIndex(pmp), 3u);
}

// The cut applies to the key searched for as well as to the key stored, so PLTX and PLT name the
// same source. What remains must match in full: PL is no prefix match and falls back to the root.
TEST_F(SourceTest, KeysAreCutToThreeCharactersAndNamesTo64) {
  std::u16string long_name(80, u'n');
  TRACE_SOURCE* plt = Add(nullptr, u"PLTX", long_name.c_str());
  EXPECT_EQ(std::u16string(plt->szKey), u"PLT");
  EXPECT_EQ(std::u16string(plt->szName), std::u16string(64, u'n'));
  // The 65th element is the terminator, so a name cut to 64 characters is still a terminated
  // string.
  EXPECT_EQ(plt->szName[64], 0);
  EXPECT_EQ(config_.FindSource(nullptr, u"PLTX", nullptr, false), plt);
  EXPECT_EQ(config_.FindSource(nullptr, u"PLT", nullptr, false), plt);
  EXPECT_EQ(config_.FindSource(nullptr, u"PL", nullptr, false), config_.GetRootSource());
  // The first match in list order wins.
  TRACE_SOURCE* second = config_.GetSourceTable()->Allocate(u"PLT", nullptr);
  // Add would return the existing PLT, so a duplicate key can only be set up by allocating a slot
  // and linking it by hand.
  ASSERT_TRUE(config_.GetRootSource()->AddChild(second));
  EXPECT_EQ(config_.FindSource(nullptr, u"PLT", nullptr, false), plt);
}

// The path leads to the parent, and the key of the second argument then picks the child below it.
// The two parts fail differently: an unknown part of the path gives null, while an unknown final
// key gives the source the path reached.
TEST_F(SourceTest, FindSourceByPathSplitsAtBothSeparators) {
  TRACE_SOURCE* plt = Add(nullptr, u"PLT");
  TRACE_SOURCE* pmp = Add(plt, u"PMP");
  TRACE_SOURCE* val = Add(pmp, u"VAL");
  TRACE_SOURCE probe{};  // only its key counts
  probe.szKey[0] = u'V', probe.szKey[1] = u'A', probe.szKey[2] = u'L';
  TRACE_SOURCE other{};
  other.szKey[0] = u'Z';

  // Leading, trailing and doubled separators add no empty path parts, so all four spellings reach
  // PMP.
  for (const char16_t* path : {u"PLT/PMP", u"\\PLT\\\\PMP\\", u"PLT\\PMP", u"/PLT//PMP/"}) {
    SCOPED_TRACE(cfgtest::U8(path));
    EXPECT_EQ(config_.FindSourceByPath(path, &probe), val);
    EXPECT_EQ(config_.FindSourceByPath(path, &other), pmp) << "unknown key: the source reached";
  }
  // An empty path stays at the root. VAL is not a direct child of the root, so the root itself
  // comes back.
  EXPECT_EQ(config_.FindSourceByPath(u"", &probe), config_.GetRootSource());
  EXPECT_EQ(config_.FindSourceByPath(u"PLT\\NOPE", &probe), nullptr);
  EXPECT_EQ(config_.FindSourceByPath(u"NOPE", &probe), nullptr);
  EXPECT_EQ(config_.FindSourceByPath(nullptr, &probe), nullptr);
  EXPECT_EQ(config_.FindSourceByPath(u"PLT", nullptr), nullptr);
}

TEST_F(SourceTest, FullTableRefusesNewSources) {
  for (int i = 1; i < 1024; ++i) {
    // Keys must differ, or Add would return an existing source and the table would not fill up.
    // Two letters give 676 combinations and the digit counts the rounds: 1 gives BA0 and 677 gives
    // BA1.
    std::u16string key = {char16_t(u'A' + i % 26), char16_t(u'A' + i / 26 % 26), char16_t(u'0' + i / 676)};
    ASSERT_NE(Add(nullptr, key.c_str()), config_.GetRootSource()) << i;
  }
  EXPECT_EQ(Used(), 1024u);
  EXPECT_EQ(Add(nullptr, u"NEW"), nullptr) << "full: no source, not the parent";
  EXPECT_EQ(config_.GetSourceTable()->Allocate(u"NEW", nullptr), nullptr);
  EXPECT_EQ(config_.FindSource(nullptr, u"NEW", nullptr, false), config_.GetRootSource());
}

TEST_F(SourceTest, FreeReleasesTheSubtreeAndKeepsSiblingOrder) {
  TRACE_SOURCE* root = config_.GetRootSource();
  TRACE_SOURCE* a = Add(nullptr, u"A");
  TRACE_SOURCE* b = Add(nullptr, u"B");
  TRACE_SOURCE* c = Add(nullptr, u"C");
  TRACE_SOURCE* d = Add(nullptr, u"D");
  TRACE_SOURCE* b1 = Add(b, u"B1");
  Add(b, u"B2");
  Add(b1, u"B11");
  Add(c, u"C1");
  // The slots are root 0, A 1, B 2, C 3, D 4, B1 5, B2 6, B11 7 and C1 8.
  EXPECT_EQ(Used(), 9u);

  // RemoveSource sets the caller's pointer to null on success, so it is given a copy. After the
  // call b still points at a slot that has been released and must not be used as B.
  TRACE_SOURCE* ref = b;
  EXPECT_TRUE(config_.RemoveSource(ref));
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(Used(), 5u) << "B and its three descendants";
  EXPECT_EQ(ChildKeys(root), "A,C,D");
  EXPECT_EQ(ChildKeys(c), "C1");
  EXPECT_EQ(config_.FindSource(nullptr, u"B", nullptr, false), root);
  // The lowest free slot is reused.
  EXPECT_EQ(Id(Add(nullptr, u"E")), 2u);
  EXPECT_EQ(ChildKeys(root), "A,C,D,E");

  // First and last of a list.
  ref = a;
  EXPECT_TRUE(config_.RemoveSource(ref));
  ref = config_.FindSource(nullptr, u"E", nullptr, false);
  EXPECT_TRUE(config_.RemoveSource(ref));
  EXPECT_EQ(ChildKeys(root), "C,D");
  (void)d;

  // A refused removal must leave the caller's pointer as it was.
  TRACE_SOURCE* root_ref = root;
  EXPECT_FALSE(config_.RemoveSource(root_ref));
  EXPECT_EQ(root_ref, root);
  TRACE_SOURCE stray{};
  TRACE_SOURCE* stray_ref = &stray;
  EXPECT_FALSE(config_.RemoveSource(stray_ref)) << "an address that is no source";
  EXPECT_EQ(config_.GetRootSource(), root);
}

TEST_F(SourceTest, KeyAndNamePaths) {
  TRACE_SOURCE* plt = Add(nullptr, u"PLT", u"Platform");
  TRACE_SOURCE* pmp = Add(plt, u"PMP", u"Pump");
  EXPECT_EQ(KeyPath(pmp), u"PLT\\PMP");
  EXPECT_EQ(KeyPath(plt), u"PLT\\") << "a source with children ends with a backslash";
  std::u16string names = u"prefix:";
  // Neither path includes the root: its name, Trace Sources, does not appear before Platform.
  pmp->BuildNamePath(names);
  EXPECT_EQ(names, u"prefix:Platform\\Pump") << "appended to what the string held";
}

TEST_F(SourceTest, IsEnabledNeedsEveryAncestor) {
  TRACE_SOURCE* plt = Add(nullptr, u"PLT");
  TRACE_SOURCE* pmp = Add(plt, u"PMP");
  config_.GetRootSource()->dwLevelMask = 0x3F;
  // The mask is 5, Error and Info. All requested bits must be present, so a request for 1 and 4
  // passes while 1 and 2 fails for want of bit 2.
  plt->dwLevelMask = 1 | 4;
  pmp->dwLevelMask = 0x3F;
  EXPECT_TRUE(pmp->IsEnabled(1));
  EXPECT_TRUE(pmp->IsEnabled(1 | 4));
  EXPECT_FALSE(pmp->IsEnabled(2)) << "the parent lacks Warning";
  EXPECT_FALSE(plt->IsEnabled(1 | 2));
  // Both PMP and PLT still have bit 4, so only the root can block it. The new mask takes effect at
  // the next call.
  config_.GetRootSource()->dwLevelMask = 1;
  EXPECT_FALSE(pmp->IsEnabled(4)) << "the root lacks Info";
}

TEST_F(SourceTest, ChildListOperations) {
  TRACE_SOURCE* root = config_.GetRootSource();
  CCommonAllocationTable* table = config_.GetSourceTable();
  // Allocate only claims and fills a slot. The source has no place in the tree until AddChild
  // links it.
  TRACE_SOURCE* x = table->Allocate(u"X", nullptr);
  TRACE_SOURCE* y = table->Allocate(u"Y", nullptr);
  EXPECT_FALSE(root->AddChild(nullptr));
  EXPECT_FALSE(root->RemoveChild(x)) << "no children yet";
  ASSERT_TRUE(root->AddChild(x));
  ASSERT_TRUE(root->AddChild(y));
  EXPECT_FALSE(root->AddChild(x)) << "already a child";
  EXPECT_EQ(root->GetChild(), x);
  // GetChild walks the list: without an argument it gives the first child, with a child it gives
  // the one after it, and null ends the walk.
  EXPECT_EQ(root->GetChild(x), y);
  EXPECT_EQ(root->GetChild(y), nullptr);
  EXPECT_EQ(x->GetNextSibling(), y);
  EXPECT_EQ(root->FindChild(nullptr), nullptr);
  EXPECT_FALSE(x->RemoveChild(y)) << "not among x's children";
  EXPECT_TRUE(root->RemoveChild(x));
  EXPECT_EQ(ChildKeys(root), "Y");
  EXPECT_FALSE(root->AddChild(root)) << "the root is never a child";
}

TEST_F(SourceTest, SlotBitmapAndIndexes) {
  CCommonAllocationTable* table = config_.GetSourceTable();
  // The cases run in order on one table, and each relies on the state the previous one left. Claim
  // succeeds only on a free slot and release only on a used one, so the second of each pair
  // returns false. Indexes past 1023 are refused for every operation tried.
  struct Case {
    std::uint32_t index;
    CCommonAllocationTable::SlotOperation op;
    bool result;
  } cases[] = {
      {5, CCommonAllocationTable::kTest, false},    {5, CCommonAllocationTable::kClaim, true},
      {5, CCommonAllocationTable::kClaim, false},   {5, CCommonAllocationTable::kTest, true},
      {5, CCommonAllocationTable::kRelease, true},  {5, CCommonAllocationTable::kRelease, false},
      {1023, CCommonAllocationTable::kClaim, true}, {1024, CCommonAllocationTable::kClaim, false},
      {1024, CCommonAllocationTable::kTest, false}, {0xFFFFFFFF, CCommonAllocationTable::kRelease, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table->UpdateSlot(c.index, c.op), c.result) << c.index << " op " << c.op;
  }
  // Slot 1023 is bit 31 of the last little-endian word.
  EXPECT_EQ(table->m_adwBitmap[31], 0x80000000u);
  // Only the root's bit is left in the first word, because slot 5 was claimed and then released
  // again.
  EXPECT_EQ(table->m_adwBitmap[0], 1u);

  EXPECT_EQ(table->GetIndex(nullptr), 0u);
  EXPECT_EQ(table->GetIndex(&table->m_aSlots[7]), 0u) << "a free slot";
  EXPECT_EQ(table->GetIndex(&table->m_aSlots[1023]), 1023u);
  EXPECT_EQ(GetSourceIndex(&table->m_aSlots[1023]), 1023u);
  EXPECT_EQ(config_.GetSourceById(1023), &table->m_aSlots[1023]);
}

// Whoever keeps a look-up (a call site, a viewer) looks again once the
// counter moved: every change that alters what a look-up finds moves it,
// after the change; a level change, read afresh at each use, does not.
TEST_F(SourceTest, EveryChangeOfTheTreeMovesTheChangeCounter) {
  CCommonAllocationTable* table = config_.GetSourceTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(config_.GetSourceChangeCount(), table->GetChangeCount());
  EXPECT_EQ(table->GetChangeCount(), table->m_dwChangeCount) << "the first four bytes of the table";
  TRACE_SOURCE* plt = Add(nullptr, u"PLT");
  TRACE_SOURCE* pmp = Add(plt, u"PMP");
  // The steps share one tree and depend on their order: the same source is asked for again only
  // after it was created, and PMP is linked back before it is removed. Starting afresh comes last
  // because it discards the sources the earlier steps use.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool moves;
  };
  const std::vector<Step> steps = {
      {"add a source", [&] { Add(plt, u"VLV"); }, true},
      {"a lookup", [&] { config_.FindSource(plt, u"PMP", nullptr, false); }, false},
      {"a lookup that creates", [&] { config_.FindSource(plt, u"NEW", nullptr, true); }, true},
      {"the same source again", [&] { config_.FindSource(plt, u"NEW", nullptr, true); }, false},
      {"a level change", [&] { pmp->dwLevelMask = 0x3F; }, false},
      {"unlink", [&] { plt->RemoveChild(pmp); }, true},
      {"link", [&] { plt->AddChild(pmp); }, true},
      {"remove", [&] { config_.RemoveSource(pmp); }, true},
      {"release a slot", [&] { table->UpdateSlot(Id(Add(nullptr, u"X")), CCommonAllocationTable::kRelease); },
       true},
      {"release a free slot", [&] { table->UpdateSlot(900, CCommonAllocationTable::kRelease); }, false},
      {"start afresh", [&] { config_.InitSourceTable(); }, true},
  };
  for (const Step& step : steps) {
    // The count is taken anew before each step and compared only for a difference, so a step may
    // move it by more than one.
    const std::uint32_t before = config_.GetSourceChangeCount();
    step.change();
    EXPECT_EQ(config_.GetSourceChangeCount() != before, step.moves) << step.what;
  }
  CCommonTracerConfigEx none(false, false);
  EXPECT_EQ(none.GetSourceChangeCount(), 0u) << "no table";
}

TEST(SourceTableTest, NoCurrentTableGivesNothing) {
  // A slot seen without any table: every tree operation gives null, 0 or false.
  SetCurrentSourceTable(nullptr);
  TRACE_SOURCE source{};
  // A child index and a full mask are set on purpose. With a table they could give a child and an
  // enabled level, so the false results below come from the missing table and not from empty
  // fields.
  source.dwFirstChild = 1;
  source.dwLevelMask = 0x3F;
  EXPECT_EQ(source.GetParent(), nullptr);
  EXPECT_FALSE(source.HasChildren());
  EXPECT_EQ(source.GetChild(), nullptr);
  EXPECT_EQ(source.FindChild(u"ABC"), nullptr);
  EXPECT_FALSE(source.IsEnabled(1));
  EXPECT_EQ(GetSourceIndex(&source), 0u);
  std::u16string path;
  source.BuildKeyPath(path);
  EXPECT_EQ(path, u"");
}

}  // namespace
