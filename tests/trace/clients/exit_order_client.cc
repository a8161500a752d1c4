// A client that traces from exit handlers and static destructors, some set
// up before its first GetTraceWriter and some after. The exit-order test
// runs it and looks for every one of its records.
#include <commontracer/commontracer.h>

#include <cstdlib>

namespace {

void Say(const char16_t* pszMessage) {
  GetTraceWriter()->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 0, u"", u"Exit", pszMessage);
}

struct SaysAtExit {
  const char16_t* pszMessage;
  ~SaysAtExit() { Say(pszMessage); }
};

// Its destructor is registered before main runs, long before the writer exists.
SaysAtExit g_early{u"static made before the writer"};

}  // namespace

int main() {
  std::atexit([] { Say(u"handler set before the writer"); });
  Say(u"main");  // the first GetTraceWriter
  std::atexit([] { Say(u"handler set after the writer"); });
  static SaysAtExit late{u"static made after the writer"};
  return 0;
}
