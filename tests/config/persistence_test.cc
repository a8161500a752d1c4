// "traceconfig.dat": the source table stored and loaded, with the fallback
// file in the temp folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using cfgtest::U8;

// The paths here are worked out afresh on each call and must not be kept in a constant: tests put
// a new TempRoot or a registry "Path" in place, and the folder follows it.
std::string AppFolder() { return U8(CCommonTracerConfigEx::GetDefaultAppPath()); }
std::string PrimaryFile() { return AppFolder() + "/traceconfig.dat"; }
std::string TempFile() { return platform::TempFolder() + "/traceconfig.dat"; }
// The shared area is read through the file that backs it, so this needs a configuration that still
// holds the area. Once the last holder has gone the file is gone too, which is why tests take
// their copy inside the holder's scope.
std::string AreaBytes() { return cttest::ReadFile(platform::ObjectPath(kConfigGlobalName)); }

// Builds the header as the raw 40 bytes that open a file. Clearing the struct first matters twice:
// it terminates the 15-character signature, and it fixes the padding, so that the result can be
// compared byte for byte with what Store wrote.
std::string Header(std::uint32_t version = 1) {
  TRACE_CONFIG_HEADER header;
  std::memset(&header, 0, sizeof header);
  std::u16string signature = u"TRACE_CONFIG_EX";
  std::copy(signature.begin(), signature.end(), header.szSignature);
  header.dwVersion = version;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// A configuration file holding one source "FIL" below the root.
std::string FileWithOneSource(const std::string& header) {
  // The table is laid over the string's own buffer, so the assignments below fill the file's bytes
  // in place. All that is not set stays zero, including the change counter in the first four
  // bytes.
  std::string data(kConfigFileDataSize, '\0');
  auto* table = reinterpret_cast<CCommonAllocationTable*>(data.data());
  // One bit for each slot: 0x3 marks slot 0, the root, and slot 1, FIL, as in use. A slot that is
  // filled without its bit counts as free.
  table->m_adwBitmap[0] = 0x3;
  TRACE_SOURCE& root = table->m_aSlots[0];
  root.dwLevelMask = 3;
  std::u16string name = u"Trace Sources";
  std::copy(name.begin(), name.end(), root.szName);
  // Links are slot indices, not pointers, so they mean the same in a file as in an area. FIL's own
  // links stay zero.
  root.dwFirstChild = 1;
  TRACE_SOURCE& fil = table->m_aSlots[1];
  fil.dwLevelMask = 0x3F;
  fil.szKey[0] = u'F', fil.szKey[1] = u'I', fil.szKey[2] = u'L';
  return header + data;
}

// SetUp makes the application folder only for the fixture's root. A test that puts its own
// TempRoot in place has to make the folder again before it writes the primary file.
class PersistenceTest : public cttest::RootedTest {
 protected:
  void SetUp() override { platform::MakeDirectories(AppFolder()); }
};

// Builds a tree with a hole in it, stores it, lets the area go, and then has a second
// configuration rebuild it from the file alone. GON is the second source made and so leaves slot 2
// free between slots in use, which shows that slots are stored where they stand and not packed
// together.
TEST_F(PersistenceTest, StoreThenLoadReproducesTheTable) {
  std::string stored_area;
  {
    CCommonTracerConfigEx config(true, true);
    TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Platform", true);
    TRACE_SOURCE* gone = config.FindSource(nullptr, u"GON", u"Gone", true);
    TRACE_SOURCE* pmp = config.FindSource(plt, u"PMP", u"Pump", true);
    config.FindSource(plt, u"VLV", u"Valve", true)->dwLevelMask = 0x21;
    config.FindSource(pmp, u"MOT", u"Motor", true);
    pmp->dwLevelMask = 0x1F;
    ASSERT_TRUE(config.RemoveSource(gone));  // a hole in the bitmap
    config.SetQueueLimit(55);                // not part of the file
    EXPECT_TRUE(config.Store());
    // Copied before the scope ends, because the area goes away with its only configuration.
    stored_area = AreaBytes();
  }
  std::string file = cttest::ReadFile(PrimaryFile());
  ASSERT_EQ(file.size(), 164020u);
  EXPECT_EQ(file.substr(0, 40), Header());
  // The file has 40 bytes of header before the table and the area has 20 bytes of its own there.
  // From then on both hold the same 163980 bytes: 164020 - 40.
  EXPECT_EQ(file.substr(40), stored_area.substr(20));
  // If the area were still there, the next configuration could join it and the checks below would
  // pass without anything having been loaded.
  ASSERT_FALSE(platform::FileExists(platform::ObjectPath(kConfigGlobalName)));

  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Load() \t traceconfig.datt opened"));
  EXPECT_TRUE(log.Contains("Trying to read traceconfig.dat."));
  EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Load() \t Version from FileHeader is OK."));
  // Compared from byte 24 and not 20: bytes 20 to 23 are the change counter, which a new area
  // counts for itself.
  EXPECT_EQ(AreaBytes().substr(24), stored_area.substr(24)) << "every slot, link and bitmap bit";
  EXPECT_EQ(config.GetSourceChangeCount(), 1u) << "the new area's counter, not the file's";
  EXPECT_EQ(CurrentSourceTable(), config.GetSourceTable());
  TRACE_SOURCE probe{};
  probe.szKey[0] = u'M', probe.szKey[1] = u'O', probe.szKey[2] = u'T';
  // The path names the parents and the probe supplies only the last key, so this looks for MOT
  // below PLT\PMP.
  TRACE_SOURCE* mot = config.FindSourceByPath(u"PLT\\PMP", &probe);
  ASSERT_NE(mot, nullptr);
  EXPECT_EQ(cfgtest::KeyPath(mot), u"PLT\\PMP\\MOT");
  EXPECT_EQ(std::u16string(mot->szName), u"Motor");
  EXPECT_EQ(mot->GetParent()->dwLevelMask, 0x1Fu);
  EXPECT_EQ(cfgtest::ChildKeys(config.FindSource(nullptr, u"PLT", nullptr, false)), "PMP,VLV");
  // A lookup that may not create gives back the source it started from when the key is missing,
  // here the root. A test for null would not notice that GON is gone.
  EXPECT_EQ(config.FindSource(nullptr, u"GON", nullptr, false), config.GetRootSource());
  EXPECT_EQ(GetSourceIndex(config.FindSource(nullptr, u"NEW", nullptr, true)), 2u) << "the hole is reused";
}

// Loading into an area that processes use replaces their tree: the counter
// moves past every value it held, whatever the file says.
TEST_F(PersistenceTest, LoadingMovesTheChangeCounterOn) {
  std::string file = FileWithOneSource(Header());
  std::uint32_t file_count = 0;
  // The counter is the first field after the 40-byte header. With zero in the file, a load that
  // copied it would set the area's counter back to a value below those its users have seen.
  std::memcpy(file.data() + 40, &file_count, sizeof file_count);
  cttest::WriteFile(PrimaryFile(), file);
  CCommonTracerConfigEx config(true, true);
  // Each round adds and removes a source, which moves the counter on and leaves the tree as it
  // was. The counter must be past 1 before the load, or a restart at a fixed low value could look
  // like a step forward.
  for (int i = 0; i < 5; ++i) {
    TRACE_SOURCE* added = config.FindSource(nullptr, u"NEW", nullptr, true);
    ASSERT_TRUE(config.RemoveSource(added));
  }
  const std::uint32_t before = config.GetSourceChangeCount();
  ASSERT_GT(before, 1u);
  config.Load();
  EXPECT_EQ(config.GetSourceChangeCount(), before + 1);
  EXPECT_EQ(GetSourceIndex(config.FindSource(nullptr, u"FIL", nullptr, false)), 1u);
}

// A stored file that does not load is somebody's tree all the same: Store
// keeps it under a name that says so before its own file takes the place.
TEST_F(PersistenceTest, StoreKeepsAFileThatDoesNotLoadAside) {
  // Each case fails in a different way: a version that is refused, no header at all, and a good
  // header followed by only 960 bytes of table, which a check of the header alone would let
  // through.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 2", FileWithOneSource(Header(2))},
      {"zero length", ""},
      {"a valid header, cut short", FileWithOneSource(Header()).substr(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A root of its own for each case keeps the files set aside by earlier ones out of the count
    // at the end.
    cttest::TempRoot root;
    platform::MakeDirectories(AppFolder());
    cttest::WriteFile(PrimaryFile(), c.bytes);
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, true);
    std::u16string kept;
    EXPECT_TRUE(config.Store(&kept));
    // rfind with position 0 matches only at the start, so this checks the full path and the
    // prefix; what follows the dash is left open.
    ASSERT_EQ(U8(kept).rfind(PrimaryFile() + ".unreadable-", 0), 0u) << U8(kept);
    EXPECT_EQ(cttest::ReadFile(U8(kept)), c.bytes);
    EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Store() \t " + PrimaryFile() +
                             " could not be loaded: kept as " + U8(kept)));
    EXPECT_TRUE(CCommonTracerConfigEx::IsLoadableConfigFile(cfgtest::U16(PrimaryFile())));
    // The file that replaced it loads: it is replaced as ever, and nothing more is kept.
    kept.clear();
    // The first store left a file that loads, so this one has nothing to keep. Clearing the name
    // first makes sure that an empty result is not mistaken for the old one, or the other way
    // round.
    EXPECT_TRUE(config.Store(&kept));
    EXPECT_TRUE(kept.empty());
    int unreadable = 0;
    for (const std::string& name : platform::ListDirectory(AppFolder())) {
      unreadable += name.find(".unreadable-") != std::string::npos;
      EXPECT_EQ(name.find(".new-"), std::string::npos) << "no temporary file is left: " << name;
    }
    EXPECT_EQ(unreadable, 1);
  }
}

TEST_F(PersistenceTest, RejectedHeaderGivesOnlyTheRoot) {
  // The offsets below count bytes of UTF-16 text, low byte first: byte 6 is character 3, byte 0 is
  // character 0, and byte 30 is character 15, where the terminator belongs.
  std::string wrong_char = Header();
  wrong_char[6] = 'x';  // "TRAC" -> "TRAx"
  std::string lower = Header();
  lower[0] = 't';
  std::string unterminated = Header();
  unterminated[30] = 'X';  // a 16th character
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {{"version 2", Header(2)},
               {"version 0", Header(0)},
               {"one character differs", wrong_char},
               {"case differs", lower},
               {"longer signature", unterminated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    platform::MakeDirectories(AppFolder());
    cttest::WriteFile(PrimaryFile(), FileWithOneSource(c.header));
    // This file is a good one with two slots in use. If a refused primary file led on to the
    // fallback, the count below would be 2 and not 1.
    cttest::WriteFile(TempFile(), FileWithOneSource(Header()));  // never consulted
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, true);
    EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Load() \t Incorrect version in FileHeader."));
    EXPECT_FALSE(log.Contains("CCommonTracerConfigEx::Load() \t Version from FileHeader is OK."));
    std::uint32_t used = 0, free = 0;
    ASSERT_TRUE(config.GetSourceCounts(used, free));
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(std::u16string(config.GetRootSource()->szName), u"Trace Sources");
    TRACE_CONFIG_HEADER header;
    std::memcpy(&header, c.header.data(), sizeof header);
    EXPECT_FALSE(config.IsValidHeader(&header));
  }
}

// A table whose root slot is not in use has nothing a lookup can find: such a
// file is refused as a wrong header is, said in the log, and kept aside
// before anything is stored over it.
TEST_F(PersistenceTest, AFileWithoutARootGivesOnlyTheRoot) {
  std::string bit_cleared = FileWithOneSource(Header());
  // Byte 44 is the lowest byte of the bitmap: 40 bytes of header, then 4 of counter. Going from
  // 0x3 to 0x2 frees slot 0 only, while the root's contents and its link to FIL stay in the file.
  bit_cleared[44] = 0x2;  // FIL in use, the root's slot free
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"the header alone", Header()}, {"the root's slot free", bit_cleared}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    platform::MakeDirectories(AppFolder());
    cttest::WriteFile(PrimaryFile(), c.bytes);
    EXPECT_FALSE(CCommonTracerConfigEx::IsLoadableConfigFile(cfgtest::U16(PrimaryFile())));
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, true);
    EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Load() \t " + PrimaryFile() +
                             " holds no root source: the table starts with the root alone"));
    std::uint32_t used = 0, free = 0;
    ASSERT_TRUE(config.GetSourceCounts(used, free));
    EXPECT_EQ(used, 1u);
    ASSERT_NE(config.GetRootSource(), nullptr);
    EXPECT_EQ(std::u16string(config.GetRootSource()->szName), u"Trace Sources");
    std::u16string kept;
    EXPECT_TRUE(config.Store(&kept));
    EXPECT_TRUE(cttest::ReadFile(U8(kept)) == c.bytes) << "kept as it was";
    EXPECT_TRUE(CCommonTracerConfigEx::IsLoadableConfigFile(cfgtest::U16(PrimaryFile())));
  }
}

// A table that lost its root in the area is not stored: the file keeps the
// last tree that loads.
TEST_F(PersistenceTest, ATableWithoutARootIsNotStored) {
  cttest::WriteFile(PrimaryFile(), FileWithOneSource(Header()));
  CCommonTracerConfigEx config(true, true);
  // Only the bit of slot 0 is cleared; name, level and links stay in the slot. RestoreRootSource
  // depends on that further down, when FIL is found again.
  ASSERT_TRUE(config.GetSourceTable()->UpdateSlot(0, CCommonAllocationTable::kRelease));
  cfgtest::LogCapture log;
  EXPECT_FALSE(config.Store());
  EXPECT_TRUE(
      log.Contains("CCommonTracerConfigEx::Store() \t The table holds no root source: it is not stored"));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two files of 164020 bytes.
  EXPECT_TRUE(cttest::ReadFile(PrimaryFile()) == FileWithOneSource(Header())) << "unchanged";
  // The refusal comes before any file is written, so the store does not turn to the fallback
  // either.
  EXPECT_FALSE(platform::FileExists(TempFile()));
  // Restored, the root keeps what its slot still held: the tree is back.
  const std::uint32_t before = config.GetSourceChangeCount();
  EXPECT_TRUE(config.RestoreRootSource());
  EXPECT_NE(config.GetSourceChangeCount(), before) << "call sites look again";
  EXPECT_FALSE(config.RestoreRootSource()) << "there is one";
  EXPECT_EQ(GetSourceIndex(config.FindSource(nullptr, u"FIL", nullptr, false)), 1u);
  EXPECT_TRUE(config.Store());
}

// The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, so that a mode can
// be compared with an octal number such as 0640.
unsigned ModeOf(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777;
}

// Stores until killed, as a killed tracectl leaves its store.
CT_CHILD(persist_store_loop) {
  CCommonTracerConfigEx config(false, true);
  CHILD_CHECK(config.HasArea());
  for (;;) CHILD_CHECK(config.Store());
}

// What a store that was killed before its rename leaves beside the file: a
// copy under a name of its process.
CT_CHILD(persist_leave_copy) {
  cttest::WriteFile(args.at(0) + ".new-" + std::to_string(platform::ProcessId()) + "-0",
                    "a killed store's copy");
  return 0;
}

// Leaves copies behind in two ways, one planted and some from stores killed at work, and expects a
// single later store to clear them all. The file's mode is set to 0640 first, so that both the
// copies and the final file can be checked for keeping it.
TEST_F(PersistenceTest, CopiesOfKilledStoresAreRemovedAtTheNextStore) {
  {
    CCommonTracerConfigEx config(false, true);
    ASSERT_TRUE(config.Store());
  }
  ASSERT_TRUE(platform::ChangeMode(PrimaryFile(), 0640));
  // The copies of one process (of every process for 0).
  auto copies = [](int pid = 0) {
    // The dash after the process number is needed: without it, process 12 would also match the
    // copies of process 123.
    const std::string prefix = "traceconfig.dat.new-" + (pid != 0 ? std::to_string(pid) + "-" : "");
    std::vector<std::string> found;
    for (const std::string& name : platform::ListDirectory(AppFolder())) {
      if (name.rfind(prefix, 0) == 0) found.push_back(AppFolder() + "/" + name);
    }
    return found;
  };
  // This copy is there whatever happens in the race below, so the removal is tested even if no
  // killed store leaves one. RunChild waits, so the process named in it has ended.
  ASSERT_EQ(cttest::RunChild("persist_leave_copy", {PrimaryFile()}), 0);
  // Killed once its copy is seen, which its rename may still beat.
  const int kKills = 20;
  int left = 0;
  for (int round = 0; round < kKills; ++round) {
    int storer = cttest::SpawnChild("persist_store_loop");
    // The result is not checked: a copy may be renamed before the folder is listed, and then the
    // kill simply comes later. For the same reason the number left is printed and not tested.
    cttest::WaitUntil([&] { return !copies(storer).empty(); }, 10000);
    platform::KillProcess(storer, platform::kSigKill);
    // The loop has no end of its own, so this exit code shows that the kill ended it and not a
    // store that failed.
    EXPECT_EQ(cttest::WaitChild(storer), 128 + platform::kSigKill);
    left += !copies(storer).empty();
  }
  std::printf("%d of %d killed stores left a copy\n", left, kKills);
  for (const std::string& copy : copies()) {
    // The planted copy was written by the test helper, not by Store, so its mode says nothing
    // about Store.
    if (cttest::ReadFile(copy) == "a killed store's copy") continue;
    EXPECT_EQ(ModeOf(copy), 0640u) << copy << ": never more open than the file it replaces";
  }
  CCommonTracerConfigEx config(false, true);
  EXPECT_TRUE(config.Store());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(copies().empty()) << copies().front();
  EXPECT_EQ(ModeOf(PrimaryFile()), 0640u);
}

TEST_F(PersistenceTest, IsValidHeader) {
  CCommonTracerConfigEx config(false, true);
  TRACE_CONFIG_HEADER header;
  std::memcpy(&header, Header().data(), sizeof header);
  EXPECT_TRUE(config.IsValidHeader(&header));
  header.szSignature[16] = u'Z';  // after the terminator: not examined
  header.wPadding = 0xFFFF;
  EXPECT_TRUE(config.IsValidHeader(&header));
  EXPECT_FALSE(config.IsValidHeader(nullptr));
  // The same header was accepted a moment ago, so the refusal that follows can come only from the
  // area being closed.
  config.Close();
  EXPECT_FALSE(config.IsValidHeader(&header)) << "without an area every header is refused";
}

TEST_F(PersistenceTest, FallbackFileInTheTempFolder) {
  for (bool folder_in_the_way : {false, true}) {
    SCOPED_TRACE(folder_in_the_way ? "a folder named traceconfig.dat" : "no file");
    cttest::TempRoot root;
    // Creates the path as a folder, so that the name exists but cannot be read as a file. In the
    // other case not even the application folder is there.
    if (folder_in_the_way) std::filesystem::create_directories(PrimaryFile());
    cttest::WriteFile(TempFile(), FileWithOneSource(Header()));
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, true);
    const std::string steps[] = {
        "CCommonTracerConfigEx::Load() \t Trying to load " + PrimaryFile(),
        "CCommonTracerConfigEx::Load() \t " + TempFile() + " opened",
        "Trying to read " + TempFile() + ".",
        "CCommonTracerConfigEx::Load() \t Version from FileHeader is OK.",
    };
    // Each step is searched for after the place of the one before: found at 4, the next search
    // starts at 5. A missing step leaves the position alone, so the later ones are still checked.
    int at = 0;
    for (const std::string& step : steps) {
      int found = log.IndexOf(step, at);
      EXPECT_GE(found, at) << "missing or out of order: " << step;
      if (found >= 0) at = found + 1;
    }
    TRACE_SOURCE* fil = config.FindSource(nullptr, u"FIL", nullptr, false);
    EXPECT_EQ(GetSourceIndex(fil), 1u);
    EXPECT_EQ(fil->dwLevelMask, 0x3Fu);
  }
}

TEST_F(PersistenceTest, NoFileAnywhere) {
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  std::vector<std::string> load = log.StartingWith("CCommonTracerConfigEx::Load()");
  // Only the attempt on the primary file is logged; an absent fallback adds no line of its own.
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0], "CCommonTracerConfigEx::Load() \t Trying to load " + PrimaryFile());
  EXPECT_TRUE(log.StartingWith("Trying to read").empty());
  std::uint32_t used = 0, free = 0;
  ASSERT_TRUE(config.GetSourceCounts(used, free));
  EXPECT_EQ(used, 1u);
}

TEST_F(PersistenceTest, StoreFallsBackToTheTempFolder) {
  // Set before the configuration is made, so that the primary path lies in a folder that does not
  // exist. Store does not create it and has to fall back.
  cfgtest::SetRegString(support::HKEY_CURRENT_USER, kTracerKey, u"Path",
                        cfgtest::U16(platform::Root() + "/no/such/folder"));
  std::filesystem::create_directories(platform::TempFolder());
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  // False does not mean that nothing was written: the data is in the temp folder, as the log and
  // the file below show. A caller learns only that the primary file was not replaced.
  EXPECT_FALSE(config.Store()) << "not where it is loaded from first";
  EXPECT_TRUE(log.Contains("Trying to store " + platform::Root() + "/no/such/folder/traceconfig.dat"));
  EXPECT_TRUE(log.Contains("Data stored in " + TempFile()));
  std::string file = cttest::ReadFile(TempFile());
  ASSERT_EQ(file.size(), 164020u);
  EXPECT_EQ(file.substr(40), AreaBytes().substr(20));

  // A link planted in the temp folder is not followed.
  std::filesystem::remove(TempFile());
  const std::string target = platform::Root() + "/target";
  cttest::WriteFile(target, "untouched");
  // The real fallback file had to be removed first, since create_symlink throws if the name is
  // taken.
  std::filesystem::create_symlink(target, TempFile());
  // Without this, the "Data stored in" line of the first store would still be in the log and the
  // check below would fail.
  log.Clear();
  EXPECT_FALSE(config.Store());
  EXPECT_FALSE(log.Contains("Data stored in " + TempFile()));
  EXPECT_EQ(cttest::ReadFile(target), "untouched");
}

}  // namespace
