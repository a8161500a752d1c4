#include "thread/named_mutex.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "support/text.h"

SECURITY_ATTRIBUTES* CreateSharedSecurity() {
  auto* pSecurity = new (std::nothrow) SECURITY_ATTRIBUTES;
  if (!pSecurity) return nullptr;
  auto* pDescriptor = new (std::nothrow) SECURITY_DESCRIPTOR;
  if (!pDescriptor) {
    delete pSecurity;
    return nullptr;
  }
  pDescriptor->bDaclPresent = true;
  pDescriptor->bDaclNull = true;
  pDescriptor->dwMode = 0666;
  pSecurity->nLength = sizeof(SECURITY_ATTRIBUTES);
  pSecurity->lpSecurityDescriptor = pDescriptor;
  pSecurity->bInheritHandle = true;
  return pSecurity;
}

void FreeSharedSecurity(SECURITY_ATTRIBUTES*& pSecurity) {
  if (!pSecurity) return;
  delete pSecurity->lpSecurityDescriptor;
  delete pSecurity;
  pSecurity = nullptr;
}

CCommonNamedMutex::CCommonNamedMutex(const char16_t* wszName, SECURITY_ATTRIBUTES* pSecurity)
    : m_pSecurity(pSecurity) {
  // The platform gives "Global\" objects mode 0666 (what the shared attributes
  // ask for) and "Local\" ones 0600; a name of neither form fails.
  if (!wszName || !*wszName) return;
  auto pMutex = std::make_unique<platform::NamedMutex>();
  const std::string strName = support::ToUtf8(wszName);
  if (pMutex->Open(strName)) {
    m_pMutex = std::move(pMutex);
    return;
  }
  // A Global mutex kept to a group this account is not in: as with the
  // Global areas, the account's Local one of the same name stands in.
  constexpr std::string_view kGlobal = "Global\\";
  if (pMutex->last_error() == EACCES && strName.compare(0, kGlobal.size(), kGlobal) == 0 &&
      pMutex->Open("Local\\" + strName.substr(kGlobal.size()))) {
    m_pMutex = std::move(pMutex);
  }
}

CCommonNamedMutex::~CCommonNamedMutex() {
  m_pMutex.reset();
  FreeSharedSecurity(m_pSecurity);
}

bool CCommonNamedMutex::IsValid() const { return m_pMutex != nullptr; }

CCommonNamedMutex::LockStatus CCommonNamedMutex::LockWithStatus(std::uint32_t dwMilliseconds) {
  if (!m_pMutex) return LockStatus::kFailed;
  const std::uint32_t timeout =
      dwMilliseconds == INFINITE ? platform::NamedMutex::kWaitForever : dwMilliseconds;
  switch (m_pMutex->Lock(timeout)) {
    case platform::NamedMutex::LockResult::kAcquired: return LockStatus::kAcquired;
    case platform::NamedMutex::LockResult::kAbandoned: return LockStatus::kAbandoned;
    case platform::NamedMutex::LockResult::kFailed: break;
  }
  return LockStatus::kFailed;
}

bool CCommonNamedMutex::Lock(std::uint32_t dwMilliseconds) {
  return LockWithStatus(dwMilliseconds) == LockStatus::kAcquired;
}

bool CCommonNamedMutex::TryLock() {
  // An abandoned mutex is held after the call; reporting false would leave
  // the caller holding a lock it does not know to release.
  return m_pMutex && m_pMutex->TryLock() != platform::NamedMutex::LockResult::kFailed;
}

bool CCommonNamedMutex::Unlock() { return m_pMutex && m_pMutex->Unlock(); }

CCommonMutexLock::CCommonMutexLock(CCommonNamedMutex* pMutex) : m_pMutex(nullptr) {
  if (pMutex && pMutex->LockWithStatus() != CCommonNamedMutex::LockStatus::kFailed) {
    m_pMutex = pMutex;
  }
}

CCommonMutexLock::~CCommonMutexLock() {
  if (m_pMutex) m_pMutex->Unlock();
}
