// What an output writer needs of the trace writer that owns it: a place to
// register, the path of a record's source, and a count of what was lost.
// Writers know only this, so that they can be made and tested without the
// whole trace writer.
#pragma once

#include <cstdint>

class CICommonWriter;

class CICommonWriterHost {
 public:
  // Stores the writer under its output index; the first registration of a
  // slot wins and the host then owns the writer.
  virtual void RegisterWriter(CICommonWriter* pWriter, int nIndex) = 0;
  // The path of the source with that id, allocated with malloc (the caller
  // frees it); *ppszPath stays as it was when no source is in use under it.
  virtual void GetSourcePath(std::uint32_t dwId, char16_t** ppszPath) = 0;
  // A writer lost a record it was given: it is reported with the drops.
  virtual void CountDroppedRecord() = 0;
  // The records dropped so far, taken for a report (0: none); counting
  // starts again from zero. A report that was not written gives its count
  // back (ReturnDroppedRecords), so that the next report carries it.
  virtual std::int32_t TakeDroppedRecords() = 0;
  virtual void ReturnDroppedRecords(std::int32_t nDropped) = 0;
  // The object value of the engine's own records.
  virtual std::uintptr_t EngineObject() const = 0;

 protected:
  // Not deleted through this interface: the host outlives its writers.
  ~CICommonWriterHost() = default;
};
