// The one exported symbol of libcommontracer.so. It is compiled into the
// shared library itself, not into an area library: symbols of the linked
// archives are never exported.
#include "commontracer/commontracer.h"
#include "trace/trace_writer.h"

extern "C" COMMONTRACER_API CCommonTraceWriter* GetTraceWriter() { return GetTraceWriterInstance(); }
