// The reader's notification loop: one long-lived command on a worker thread
// of its own ("trace data notification thread"). It sleeps on the named data
// event that writers set after every committed entry and hands every entry
// that can be read to the listener, in area order, while its gate is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "channel/trace_data_reader.h"
#include "thread/thread_command.h"

namespace platform {
class Event;
}

class CCommonTraceDataLoop : public CCommonThreadCommand {
 public:
  // Creates the started, stop and gate events (the gate closed). onEnded is
  // called when the loop has ended.
  CCommonTraceDataLoop(CICommonTraceDataSource* pManager, CICommonTraceDataSink* pListener,
                       std::function<void()> onEnded);
  // Calls onEnded, as its last step.
  ~CCommonTraceDataLoop() override;

  // Runs the loop on a new worker thread. Returns the stop event and sets
  // pGate to the gate, both shared with the manager; null (and no gate) when
  // the loop could not be started, in which case the caller still owns the
  // loop. Once started, the loop belongs to its thread, which destroys it
  // when the stop event ends it.
  std::shared_ptr<platform::Event> Start(std::shared_ptr<platform::Event>& pGate);

  // The loop itself, on its thread.
  void Execute() override;
  // Delivers every entry that can be read now.
  void ReadAll();
  // Opens the named data event; the loop never creates it.
  bool OpenDataEvent();

 private:
  CICommonTraceDataSource* m_pManager;  // the reader that runs the loop
  CICommonTraceDataSink* m_pListener;
  std::function<void()> m_onEnded;
  std::unique_ptr<platform::Event> m_pDataEvent;
  // Shared: the starter waits for the started event without touching the
  // loop after it began, and the manager keeps the stop event and the gate
  // usable after the loop is gone.
  std::shared_ptr<platform::Event> m_pStartedEvent;
  std::shared_ptr<platform::Event> m_pStopEvent;
  std::shared_ptr<platform::Event> m_pGate;
  platform::Event* m_waitSet[2] = {nullptr, nullptr};  // stop event, data event
  std::size_t m_nWaitCount = 2;                        // a viewer waits for the stop event only
  bool m_bStarted = false;
};
