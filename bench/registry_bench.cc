// The registry store at 100, 10 000 and 100 000 values in one key: one
// write, one read, enumerating every value and copying them to another key.
// Trees of 1 000 keys: deleting one recursively and copying one. Parsing a
// store of 80 000 keys written in order and in descending order (a hand edit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_text.h"
#include "support/registry.h"

namespace {

using support::CCommonRegistry;
using support::HKEY_LOCAL_MACHINE;

// BenchStore writes this same path as the section header of its file, so the two must change
// together.
constexpr const char16_t* kKey = u"SOFTWARE\\Bench";

// A root of its own holding a machine store with n DWORD values under kKey,
// written as text (the way a large store would have grown).
class BenchStore {
 public:
  explicit BenchStore(long n) {
    static int count = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("ctbench.reg." + std::to_string(platform::ProcessId()) + "." + std::to_string(++count));
    std::filesystem::create_directories(path_ / "etc/vandrel");
    platform::SetEnv("COMMONTRACER_ROOT", path_.string());
    std::ofstream out(platform::MachineRegistryFile(), std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Bench]\n";
    char line[64];
    for (long i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "\"Value%06ld\"=dword:%08lx\n", i, static_cast<unsigned long>(i));
      out << line;
    }
  }
  // The store's text as it stands, replacing what was there.
  static void Write(const std::string& text) {
    std::ofstream out(platform::MachineRegistryFile(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  ~BenchStore() {
    platform::UnsetEnv("COMMONTRACER_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// Builds the name with the constructor's format, so the two must stay alike. The characters are
// plain ASCII, so widening each one gives valid UTF-16.
std::u16string NameOf(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "Value%06ld", i);
  return std::u16string(name, name + std::char_traits<char>::length(name));
}

void BM_SetDWORD(benchmark::State& state) {
  // Declared before the key, so the key is destroyed first and the folder is removed last.
  BenchStore store(state.range(0));
  CCommonRegistry key(HKEY_LOCAL_MACHINE, kKey, false, true);
  // A name from the middle of the store: 100 values give Value000050, which exists because the
  // indexes run from 0 to 99.
  const std::u16string name = NameOf(state.range(0) / 2);
  std::uint32_t n = 0;
  for (auto _ : state) {
    // The increment makes each write differ from the one before it.
    if (!key.SetDWORD(name.c_str(), ++n)) state.SkipWithError("SetDWORD failed");
  }
}
BENCHMARK(BM_SetDWORD)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_GetDWORD(benchmark::State& state) {
  BenchStore store(state.range(0));
  CCommonRegistry key(HKEY_LOCAL_MACHINE, kKey, false, false);
  const std::u16string name = NameOf(state.range(0) / 2);
  std::uint32_t n = 0;
  for (auto _ : state) {
    if (!key.GetDWORD(name.c_str(), n)) state.SkipWithError("GetDWORD failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetDWORD)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Every value by index, as EnumDWORD is meant to be used.
void BM_EnumerateValues(benchmark::State& state) {
  BenchStore store(state.range(0));
  CCommonRegistry key(HKEY_LOCAL_MACHINE, kKey, false, false);
  for (auto _ : state) {
    std::uint32_t i = 0;
    std::u16string name;
    std::uint32_t n;
    while (key.EnumDWORD(i, name, n)) ++i;
    // i has counted the values returned, so it must equal the number written.
    if (i != state.range(0)) state.SkipWithError("enumeration ended early");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateValues)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// All values of the key into a fresh key.
void BM_CopyTree(benchmark::State& state) {
  BenchStore store(state.range(0));
  CCommonRegistry from(HKEY_LOCAL_MACHINE, kKey, false, false);
  int round = 0;
  for (auto _ : state) {
    // A new name each round, starting with SOFTWARE\CopyValue000001, so no copy lands on an
    // earlier one.
    const std::u16string target = u"SOFTWARE\\Copy" + NameOf(++round);
    CCommonRegistry to(HKEY_LOCAL_MACHINE, target.c_str(), true, true);
    if (!from.CopyTree(to, false)) state.SkipWithError("CopyTree failed");
    // The clean-up is untimed; it is there to keep the store from growing by a whole copy each
    // round.
    state.PauseTiming();
    CCommonRegistry parent(HKEY_LOCAL_MACHINE, u"SOFTWARE", false, true);
    // Nine characters are "SOFTWARE" and its backslash; what remains, such as CopyValue000001, is
    // relative to parent.
    parent.DeleteKey(target.substr(9).c_str(), true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyTree)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A store whose SOFTWARE\\Tree holds 1 000 keys (10 of 99 subkeys each), one
// value in each.
std::string TreeText() {
  std::string text = "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Tree]\n";
  char line[96];
  for (int a = 0; a < 10; ++a) {
    std::snprintf(line, sizeof line, "\n[SOFTWARE\\Tree\\Group%02d]\n\"v\"=dword:%08x\n", a, a);
    text += line;
    for (int b = 0; b < 99; ++b) {
      std::snprintf(line, sizeof line, "\n[SOFTWARE\\Tree\\Group%02d\\Key%03d]\n\"v\"=dword:%08x\n", a, b, b);
      text += line;
    }
  }
  return text;
}

void BM_DeleteKeyTree(benchmark::State& state) {
  BenchStore store(0);
  const std::string text = TreeText();
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore::Write(text);
    CCommonRegistry parent(HKEY_LOCAL_MACHINE, u"SOFTWARE", false, true);
    state.ResumeTiming();
    if (!parent.DeleteKey(u"Tree", true)) state.SkipWithError("DeleteKey failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DeleteKeyTree)->Unit(benchmark::kMillisecond);

void BM_CopyTreeOfKeys(benchmark::State& state) {
  BenchStore store(0);
  const std::string text = TreeText();
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore::Write(text);
    CCommonRegistry from(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", false, false);
    CCommonRegistry to(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Copy", true, true);
    state.ResumeTiming();
    if (!from.CopyTree(to, true)) state.SkipWithError("CopyTree failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CopyTreeOfKeys)->Unit(benchmark::kMillisecond);

// 80 000 sibling keys with a value each; argument 1: in descending order.
void BM_ParseKeys(benchmark::State& state) {
  constexpr int kKeys = 80000;
  std::string text = "Windows Registry Editor Version 5.00\n";
  char line[96];
  for (int i = 0; i < kKeys; ++i) {
    const int k = state.range(0) != 0 ? kKeys - 1 - i : i;
    std::snprintf(line, sizeof line, "\n[SOFTWARE\\Many\\Key%06d]\n\"v\"=dword:%08x\n", k, k);
    text += line;
  }
  for (auto _ : state) {
    platform::RegistryNode root;
    if (!platform::ParseRegistryText(text, &root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ParseKeys)->ArgName("descending")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
