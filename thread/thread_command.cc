#include "thread/thread_command.h"

#include <new>

#include "platform/event.h"

CCommonThreadCommand::CCommonThreadCommand() = default;

CCommonThreadCommand::~CCommonThreadCommand() = default;

void CCommonThreadCommand::EnableCompletionEvent(bool bEnable) {
  if (!bEnable) {
    m_pCompletionEvent.reset();
    return;
  }
  if (m_pCompletionEvent) return;
  // Left without one when it cannot be made: a synchronous post then falls
  // back to the asynchronous hand-over.
  try {
    m_pCompletionEvent = platform::Event::CreateUnnamed(/*manual_reset=*/false, /*initially_set=*/false);
  } catch (const std::bad_alloc&) {
    // The shared owner's block: without it, no event either.
  }
}

bool CCommonThreadCommand::WaitForCompletion(std::uint32_t dwTimeoutMs) {
  if (!m_pCompletionEvent) return false;
  return m_pCompletionEvent->Wait(dwTimeoutMs) == 0;
}

void CCommonThreadCommand::SignalCompletion() {
  if (m_pCompletionEvent) m_pCompletionEvent->Set();
}
