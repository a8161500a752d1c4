// The process's one trace writer and the library's load and unload hooks.
//
// The writer lives in static storage of its own and is never destroyed as
// an object: at process exit (or when the library is unloaded) it is
// released, which shuts it down and frees what it holds, but leaves an
// object whose operations do nothing. Client code that traces from its own
// exit handlers or static destructors, which may run after that, is thus
// safe instead of calling into a destroyed object.
#include <atomic>
#include <new>

#include "trace/trace_writer.h"

namespace {

alignas(CCommonTraceWriterImpl) unsigned char g_abWriterStorage[sizeof(CCommonTraceWriterImpl)];
std::atomic<CCommonTraceWriterImpl*> g_pWriter{nullptr};

// Constructed by the first GetTraceWriter; its destructor is registered
// with the run time at that moment, as a function-local static's is.
struct WriterHolder {
  WriterHolder() {
    g_pWriter.store(new (g_abWriterStorage) CCommonTraceWriterImpl(), std::memory_order_release);
  }
  ~WriterHolder() { g_pWriter.load(std::memory_order_acquire)->Release(); }
};

// Process detach (process exit or unload). There is nothing to do on attach:
// no thread notifications exist to be switched off. Shutting down here
// also covers the order in which the run time may already have released
// the writer (then this does nothing); a process that never asked for the
// writer does not get one now.
__attribute__((destructor)) void OnProcessDetach() {
  CCommonTraceWriterImpl* pWriter = g_pWriter.load(std::memory_order_acquire);
  if (pWriter != nullptr) pWriter->ShutDown();
}

}  // namespace

CCommonTraceWriterImpl* GetTraceWriterInstance() {
  // Concurrent first calls: exactly one constructor runs, every caller gets
  // the finished object.
  // Later calls, also those after the holder's destructor ran, only read
  // the pointer.
  static WriterHolder holder;
  return g_pWriter.load(std::memory_order_acquire);
}
