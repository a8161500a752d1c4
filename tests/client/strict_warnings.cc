// The client header as clients with strict warnings build it: this file is
// compiled with -Wshadow -Wconversion -Wsign-conversion -Werror (see
// tests/CMakeLists.txt), with calls whose arguments take each of the
// header's formatting paths, so that a warning in the header breaks the build.
#include <commontracer/trace.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "strict_warnings_parts.h"

namespace clienttest {

namespace {
enum class Scoped : std::uint8_t { kSeven = 7 };
enum Plain { kPlainThree = 3 };
}  // namespace

std::vector<Call> CallWithStrictWarnings() {
  Recorder().Take();
  const int i = -5;
  const unsigned u = 0xBEEFu;
  const long l = -70000L;
  const unsigned long ul = 70000UL;
  const long long ll = -5000000000LL;
  const std::size_t z = 42;
  const short sh = -3;
  const unsigned char uc = 200;
  const char c = 'k';
  const bool b = true;
  const double d = 2.5;
  const float f = 1.5F;
  const std::string text = "valve";
  const std::u16string wide = u"w\u00e9de";
  CT_ERROR("PLT\\PMP", "%d %u %ld %lu %lld %zu", i, u, l, ul, ll, z);
  CT_WARNING("PLT\\PMP", "%hd %hhu %c %d %s %x %X", sh, uc, c, b, text.c_str(), u, u);
  CT_INFO("PLT\\PMP", "%.2f %5.1f %-6s| %08.3f %e", d, static_cast<double>(f), "ab", d, d);
  CT_DEBUG("PLT\\PMP", "%d %d", static_cast<int>(Scoped::kSeven), kPlainThree);
  CT_TRACE_OBJ(&text, "PLT", TRACE_LEVEL_CALL, "plain text");
  CT_TRACE("PLT", TRACE_LEVEL_HISTORY, wide);
  return Recorder().Take();
}

}  // namespace clienttest
