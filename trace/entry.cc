// The process's one trace writer and the library's load and unload hooks.
//
// The writer lives in static storage of its own and is never destroyed as
// an object. The library's ELF destructor alone releases it, which shuts
// it down and frees what it holds, but leaves an object whose operations do
// nothing. The loader runs that destructor after every exit handler and
// static destructor of the program and of the libraries that use this one,
// so what they trace is still written; a C++ exit handler registered at the
// first GetTraceWriter would instead run before all handlers registered
// earlier. Client code that traces later still (from a library that does
// not depend on this one) is thus safe instead of calling into a destroyed
// object.
#include <mutex>
#include <new>

#include "trace/trace_writer.h"

namespace {

alignas(CCommonTraceWriterImpl) unsigned char g_abWriterStorage[sizeof(CCommonTraceWriterImpl)];

// The writer once it is made, and whether the library has been detached:
// whichever of the two events comes second releases the writer, exactly
// once. (A trivially destructible lock: it still works at detach.)
std::mutex g_detachLock;
CCommonTraceWriterImpl* g_pWriter = nullptr;
bool g_bDetached = false;

// Process detach (process exit or unload). There is nothing to do on attach:
// no thread notifications exist to be switched off. A process that never
// asked for the writer does not get one now.
__attribute__((destructor)) void OnProcessDetach() {
  CCommonTraceWriterImpl* pWriter = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_detachLock);
    g_bDetached = true;
    pWriter = g_pWriter;
  }
  if (pWriter != nullptr) pWriter->Release();
}

}  // namespace

CCommonTraceWriterImpl* GetTraceWriterInstance() {
  // Concurrent first calls: exactly one constructor runs, every caller gets
  // the finished object. A plain pointer, so that nothing is registered
  // with the run time's exit handlers.
  static CCommonTraceWriterImpl* const pInstance = [] {
    auto* pWriter = new (g_abWriterStorage) CCommonTraceWriterImpl();
    bool bDetached = false;
    {
      std::lock_guard<std::mutex> lock(g_detachLock);
      g_pWriter = pWriter;
      bDetached = g_bDetached;
    }
    // First asked for after the detach: it writes nothing more.
    if (bDetached) pWriter->Release();
    return pWriter;
  }();
  return pInstance;
}
