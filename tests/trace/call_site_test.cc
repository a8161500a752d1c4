// A running call site of the client header against outside editors of the
// source table: programs that follow the published layout of the area alone
// write the bitmap, the links and the slots in place and leave the change
// counter as it stands. The call site must still notice that the slot it
// holds no longer holds its source.
#include <commontracer/trace.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/allocation_table.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "tests/trace/trace_test_util.h"

// This program links the library's code statically; the client layer calls
// the shared library's export, which this stands in for.
extern "C" CCommonTraceWriter* GetTraceWriter() { return GetTraceWriterInstance(); }

namespace {

constexpr char kPath[] = "PLT\\PMP";
constexpr std::uint32_t kPumpMask = TRACE_LEVEL_ERROR | TRACE_LEVEL_WARNING | TRACE_LEVEL_DEBUG;

// The id and the mask of a source as the writer sees them: "id mask".
std::string Describe(TRACE_SOURCE* source) {
  CCommonTraceWriter* const writer = commontracer::Writer();
  std::uint32_t mask = 0;
  for (std::uint32_t level = 1; level != 0; level <<= 1) {
    if (writer->IsLevelEnabled(source, level)) mask |= level;
  }
  return std::to_string(writer->GetSourceId(source)) + " " + std::to_string(mask);
}

// What a running call site of the path holds, next to a fresh look-up:
// "site-id site-mask fresh-id fresh-mask debug", debug being what a
// CT_ENABLED of the path at Debug says.
std::string Observe() {
  static commontracer::detail::SourceCache cache;  // as the macros keep it
  const std::string site = Describe(commontracer::detail::CachedSource(cache, kPath));
  const std::string fresh = Describe(commontracer::FindSource(kPath));
  const bool debug = CT_ENABLED(kPath, TRACE_LEVEL_DEBUG);
  return site + " " + fresh + " " + (debug ? "1" : "0");
}

// Observes once into args[0] and says so by args[1]; once args[2] exists,
// observes again into args[3].
CT_CHILD(call_site_client) {
  cttest::WriteFile(args.at(0), Observe());
  cttest::WriteFile(args.at(1), "ready");
  if (!cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 60000)) return 2;
  cttest::WriteFile(args.at(3), Observe());
  return 0;
}

// Edits the table as an outside editor that knows the layout alone: plain
// writes in place, in the order the layout's own algorithms give, and no
// change counter.
class OutsideEditor {
 public:
  explicit OutsideEditor(CCommonAllocationTable* table) : table_(table) {}

  // Takes a source without children out of its parent's list and releases
  // its slot; the slot keeps its bytes.
  void Remove(std::uint32_t index) {
    TRACE_SOURCE& source = Slot(index);
    std::uint32_t* link = &Slot(Load(source.dwParent)).dwFirstChild;
    while (Load(*link) != index) link = &Slot(Load(*link)).dwNextSibling;
    Store(*link, Load(source.dwNextSibling));
    std::atomic_ref<std::uint32_t>(table_->m_adwBitmap[index / 32]).fetch_and(~(1u << (index % 32)));
  }

  // Claims the lowest free slot, sets a source up there and appends it to
  // the parent's children; its slot.
  std::uint32_t Add(std::uint32_t parent, const char16_t* key, std::uint32_t mask) {
    std::uint32_t index = 0;
    while (std::atomic_ref<std::uint32_t>(table_->m_adwBitmap[index / 32]).fetch_or(1u << (index % 32)) &
           (1u << (index % 32)))
      ++index;
    TRACE_SOURCE& source = Slot(index);
    Store(source.dwLevelMask, mask);
    for (std::size_t i = 0; i < 4; ++i) StoreChar(source.szKey[i], i < 3 ? key[i] : u'\0');
    Store(source.dwParent, parent);
    Store(source.dwFirstChild, 0);
    Store(source.dwNextSibling, 0);
    std::uint32_t* link = &Slot(parent).dwFirstChild;
    while (Load(*link) != 0) link = &Slot(Load(*link)).dwNextSibling;
    Store(*link, index);
    return index;
  }

 private:
  TRACE_SOURCE& Slot(std::uint32_t index) { return table_->m_aSlots[index]; }
  static std::uint32_t Load(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field).load(); }
  static void Store(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value);
  }
  static void StoreChar(char16_t& field, char16_t value) { std::atomic_ref<char16_t>(field).store(value); }

  CCommonAllocationTable* table_;
};

// The table starts as root (0), PLT (1), PLT\PMP (2, Debug on) and NET (3).
// After each edit a fresh look-up of PLT\PMP gives PLT (id 1, mask 3).
TEST(CallSiteTest, ARunningCallSiteFollowsAnEditorThatLeavesTheCounter) {
  struct Case {
    const char* name;
    std::function<void(OutsideEditor&)> edit;
  };
  const Case cases[] = {
      {"slot reused for another key",
       [](OutsideEditor& e) {
         e.Remove(2);
         e.Add(0, u"NTP", 63);
       }},
      {"slot reused for the same key under another parent",
       [](OutsideEditor& e) {
         e.Remove(2);
         e.Add(3, u"PMP", 63);
       }},
      {"slot released and left as it was", [](OutsideEditor& e) { e.Remove(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cttest::TempRoot root;  // a machine of its own for each case
    tracetest::PrepareMachine();
    CCommonTracerConfigEx config(true, true);
    ASSERT_NE(config.GetSourceTable(), nullptr);
    TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
    TRACE_SOURCE* pmp = config.FindSource(plt, u"PMP", u"Pump", true);
    TRACE_SOURCE* net = config.FindSource(nullptr, u"NET", u"Network", true);
    ASSERT_EQ(GetSourceIndex(pmp), 2u);
    ASSERT_EQ(GetSourceIndex(net), 3u);
    pmp->dwLevelMask = kPumpMask;

    const std::string before = root / "before", ready = root / "ready", go = root / "go",
                      after = root / "after";
    const int pid = cttest::SpawnChild("call_site_client", {before, ready, go, after});
    ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 60000));
    const std::string pump = "2 " + std::to_string(kPumpMask);
    EXPECT_EQ(cttest::ReadFile(before), pump + " " + pump + " 1");

    CCommonAllocationTable* table = config.GetSourceTable();
    const std::uint32_t counter = table->GetChangeCount();
    OutsideEditor editor(table);
    c.edit(editor);
    ASSERT_EQ(table->GetChangeCount(), counter);  // the editor left it

    cttest::WriteFile(go, "go");
    ASSERT_EQ(cttest::WaitChild(pid), 0);
    // The call site holds what a fresh look-up finds: PLT, whose Debug is off.
    EXPECT_EQ(cttest::ReadFile(after), "1 3 1 3 0");
  }
}

}  // namespace
