// The network interfaces list (see NetworkInterfaces.h).
#include "transport/NetworkInterfaces.h"

#include <cstring>
#include <cwchar>

#include "core/FunctionState.h"

namespace {

// iSize must be at least 1, because iSize - 1 is cast to an unsigned size. At most iSize - 1
// characters are read and the end mark is always written, so a field of 20 keeps up to 19
// characters of a longer text. The two buffers must not overlap.
void CopyText(char* szOut, int iSize, const char* szText) {
  if (!szText) szText = "";
  size_t uLength = strnlen(szText, static_cast<size_t>(iSize - 1));
  memcpy(szOut, szText, uLength);
  szOut[uLength] = '\0';
}

// Here iSize counts wide characters, not bytes, so a caller passes the element count and not
// sizeof the array.
void CopyText(wchar_t* wszOut, int iSize, const wchar_t* wszText) {
  if (!wszText) wszText = L"";
  size_t uLength = wcsnlen(wszText, static_cast<size_t>(iSize - 1));
  wmemcpy(wszOut, wszText, uLength);
  wszOut[uLength] = L'\0';
}

// The comparison is case-sensitive: "lo0" starts with "lo", "Local" does not.
bool StartsWith(const wchar_t* wszText, const wchar_t* wszPrefix) {
  return wcsncmp(wszText, wszPrefix, wcslen(wszPrefix)) == 0;
}

// Holds the list's mutex for a getter's duration; a listener that calls a
// getter from inside a rescan already holds it and takes nothing. Either way
// the mutex is held by this thread while the scope lasts.
class SCOPED_CAPABILITY CListLock {
 public:
  // The && matters: when this thread already holds the mutex, Lock is not called and m_bTaken
  // stays false, which tells the destructor to leave the mutex to the outer holder.
  explicit CListLock(CMutualExclusion& rMutex) ACQUIRE(rMutex)
      : m_rMutex(rMutex),
        m_bTaken(!rMutex.IsLockedByCurrentThread() && rMutex.Lock(INFINITE_TIMEOUT)) {}
  // Unlocking a mutex that an outer scope took would let other threads into the middle of a
  // rescan.
  ~CListLock() RELEASE() {
    if (m_bTaken) m_rMutex.Unlock();
  }
  CListLock(const CListLock&) = delete;
  CListLock& operator=(const CListLock&) = delete;

 private:
  CMutualExclusion& m_rMutex;
  const bool m_bTaken;
};

}  // namespace

void SNetworkInterfaceEntry::SetAddresses(const char* szAddress, const char* szMask,
                                          const char* szBroadcastAddress) {
  CopyText(m_szAddress, AddressSize, szAddress);
  CopyText(m_szMask, AddressSize, szMask);
  CopyText(m_szBroadcastAddress, AddressSize, szBroadcastAddress);
}

namespace mu {

// The first match wins, so the order of the tests counts. "Loopback Pseudo-Interface 1" gives
// local host with 0, while "Local Area Connection" fails the lower-case "lo" test and becomes
// Ethernet with 1. "rmnet0" does not start with "ra" and reaches the cellular branch with 7. A
// null name is treated as empty and ends as unknown.
void ClassifyNetworkInterface(const wchar_t* wszName, ENetworkInterfaceType& eType,
                              int& iPriority) {
  if (!wszName) wszName = L"";
  if (StartsWith(wszName, L"lo") || wcsstr(wszName, L"Loopback")) {
    eType = NIT_LocalHost;
    iPriority = 0;
  } else if (StartsWith(wszName, L"eth") || wcsstr(wszName, L"Local")) {
    eType = NIT_Ethernet;
    iPriority = 1;
  } else if (StartsWith(wszName, L"wlan") || StartsWith(wszName, L"ra") ||
             StartsWith(wszName, L"en")) {
    eType = NIT_WiFi;
    iPriority = 2;
  } else if (StartsWith(wszName, L"tun") || StartsWith(wszName, L"tap")) {
    eType = NIT_VPN;
    iPriority = 6;
  } else if (StartsWith(wszName, L"ppp") || StartsWith(wszName, L"pdp_ip") ||
             StartsWith(wszName, L"usb") || StartsWith(wszName, L"rmnet")) {
    eType = NIT_Cellular;
    iPriority = 7;
  } else {
    // Unrecognized names rank after WiFi (2) but ahead of VPN (6) and cellular (7).
    eType = NIT_Unknown;
    iPriority = 5;
  }
}

}  // namespace mu

CNetworkInterfacesVector::CNetworkInterfacesVector(INetworkConnectionsProvider* pProvider)
    : m_pProvider(pProvider), m_pListener(nullptr), m_bUpdateEnabled(true) {}

CNetworkInterfacesVector::~CNetworkInterfacesVector() = default;

// The pointer leads into the vector, so adding or erasing a row can invalidate it. The negative
// test has to come before the cast to size_t.
const SNetworkInterfaceEntry* CNetworkInterfacesVector::GetEntry_Unprotected(int iIndex) const {
  m_mtxList.AssertHeld();
  if (iIndex < 0 || iIndex >= static_cast<int>(m_vEntries.size())) return nullptr;
  return &m_vEntries[static_cast<size_t>(iIndex)];
}

int CNetworkInterfacesVector::GetNumInterfaces() {
  CListLock lock(m_mtxList);
  return static_cast<int>(m_vEntries.size());
}

// The lock ends with the call, so an index may mean another row by the next call. To walk several
// getters consistently, hold GetMutex around them or use GetSnapshot.
const wchar_t* CNetworkInterfacesVector::GetName(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_wszName : nullptr;
}

const char* CNetworkInterfacesVector::GetAddress(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_szAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetMask(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_szMask : nullptr;
}

const char* CNetworkInterfacesVector::GetBroadAddr(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_szBroadcastAddress : nullptr;
}

// The -1 for a bad index is smaller than every real priority, so a caller looking for the smallest
// value must rule it out first.
int CNetworkInterfacesVector::GetPriority(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_iPriority : -1;
}

// NIT_Unknown also stands for a present row with an unrecognized name; GetPriority tells them
// apart, with 5 for such a row and -1 for a bad index.
ENetworkInterfaceType CNetworkInterfacesVector::GetType(int iIndex) {
  CListLock lock(m_mtxList);
  const SNetworkInterfaceEntry* pEntry = GetEntry_Unprotected(iIndex);
  return pEntry ? pEntry->m_eType : NIT_Unknown;
}

// One name per row, so an interface with two addresses appears twice.
std::vector<std::wstring> CNetworkInterfacesVector::GetNames() {
  CListLock lock(m_mtxList);
  std::vector<std::wstring> vNames;
  vNames.reserve(m_vEntries.size());
  for (const SNetworkInterfaceEntry& rEntry : m_vEntries) vNames.emplace_back(rEntry.m_wszName);
  return vNames;
}

std::vector<SNetworkInterfaceEntry> CNetworkInterfacesVector::GetSnapshot() {
  CListLock lock(m_mtxList);
  return m_vEntries;
}

std::vector<SInterfaceAddressRow> CNetworkInterfacesVector::GetAddressRows() {
  CListLock lock(m_mtxList);
  std::vector<SInterfaceAddressRow> vRows;
  vRows.reserve(m_vEntries.size());
  for (const SNetworkInterfaceEntry& rEntry : m_vEntries)
    vRows.push_back({rEntry.m_wszName, rEntry.m_szAddress, rEntry.m_eType, rEntry.m_iPriority});
  return vRows;
}

// Waits for a pass running on another thread, so after the return the old listener gets no more
// calls. Called from inside a notification, it takes effect at the next one of the same pass.
void CNetworkInterfacesVector::SetChangesListener(INetworkAddressChangesListener* pListener) {
  CListLock lock(m_mtxList);
  m_pListener = pListener;
}

INetworkAddressChangesListener* CNetworkInterfacesVector::GetChangesListener() {
  CListLock lock(m_mtxList);
  return m_pListener;
}

bool CNetworkInterfacesVector::Update() {
  FUNC_STATE_ENTRY("NIV::Upd");
  bool bEnabled;
  {
    // The inner block drops the lock before InternalUpdate runs. A switch turned off after this
    // read does not stop the rescan that follows.
    CListLock lock(m_mtxList);
    bEnabled = m_bUpdateEnabled;
  }
  return bEnabled ? InternalUpdate() : false;
}

bool CNetworkInterfacesVector::EnableUpdate(bool bEnable) {
  CListLock lock(m_mtxList);
  bool bPrevious = m_bUpdateEnabled;
  m_bUpdateEnabled = bEnable;
  return bPrevious;
}

// Must open each pass: Set ignores marked rows, so leftover marks would make it add known
// addresses again, and RemoveUnmarked would keep vanished ones.
void CNetworkInterfacesVector::UnMark() {
  m_mtxList.AssertHeld();
  for (SNetworkInterfaceEntry& rEntry : m_vEntries) rEntry.m_bMarked = false;
}

bool CNetworkInterfacesVector::Set(const wchar_t* wszName, const char* szAddress,
                                   const char* szMask, const char* szBroadcastAddress) {
  m_mtxList.AssertHeld();
  FUNC_STATE_ENTRY("NIV::Set");
  FUNC_STATE_PARAM(wszName);
  FUNC_STATE_PARAM(szAddress);
  // Compare in the stored (cut) form, so a name or text longer than its
  // field still matches its own entry at the next scan.
  SNetworkInterfaceEntry found;
  CopyText(found.m_wszName, SNetworkInterfaceEntry::NameSize, wszName);
  found.SetAddresses(szAddress, szMask, szBroadcastAddress);

  SNetworkInterfaceEntry* pSameName = nullptr;
  for (SNetworkInterfaceEntry& rEntry : m_vEntries) {
    // A row already claimed in this pass is not reused, which keeps several addresses of one
    // interface in separate rows.
    if (rEntry.m_bMarked || wcscmp(rEntry.m_wszName, found.m_wszName) != 0) continue;
    if (strcmp(rEntry.m_szAddress, found.m_szAddress) == 0) {
      rEntry.m_bMarked = true;
      // The address stays; a new mask or broadcast address is still taken,
      // so readers never see stale ones. Listeners hear only of addresses.
      if (strcmp(rEntry.m_szMask, found.m_szMask) == 0 &&
          strcmp(rEntry.m_szBroadcastAddress, found.m_szBroadcastAddress) == 0)
        return false;
      rEntry.SetAddresses(found.m_szAddress, found.m_szMask, found.m_szBroadcastAddress);
      return true;
    }
    pSameName = &rEntry;  // the last one wins
  }

  // The row keeps its type and priority, since they depend on the name alone. pSameName points
  // into the vector, so no row may be added or removed during the two notifications.
  if (pSameName) {
    pSameName->m_bMarked = true;
    char szOldAddress[SNetworkInterfaceEntry::AddressSize];
    CopyText(szOldAddress, sizeof szOldAddress, pSameName->m_szAddress);
    if (m_pListener)
      m_pListener->HandleNetworkAddressLoss(m_pProvider, pSameName->m_wszName, pSameName->m_eType,
                                            pSameName->m_iPriority, szOldAddress);
    // Stored between the two calls, so a getter used by the listener returns the old address
    // during the loss and the new one during the arrival.
    pSameName->SetAddresses(found.m_szAddress, found.m_szMask, found.m_szBroadcastAddress);
    if (m_pListener)
      m_pListener->HandleNewNetworkAddress(m_pProvider, pSameName->m_wszName, pSameName->m_eType,
                                           pSameName->m_iPriority, pSameName->m_szAddress);
    return true;
  }

  // Without this mark RemoveUnmarked would drop the new row at the end of the same pass. Type and
  // priority are unset in found until the next line.
  found.m_bMarked = true;
  mu::ClassifyNetworkInterface(found.m_wszName, found.m_eType, found.m_iPriority);
  m_vEntries.push_back(found);
  const SNetworkInterfaceEntry& rAdded = m_vEntries.back();
  if (m_pListener)
    m_pListener->HandleNewNetworkAddress(m_pProvider, rAdded.m_wszName, rAdded.m_eType,
                                         rAdded.m_iPriority, rAdded.m_szAddress);
  return true;
}

// Closes the pass. Any row that Set did not mark goes, so running it after an incomplete scan
// would report working addresses as lost.
int CNetworkInterfacesVector::RemoveUnmarked() {
  m_mtxList.AssertHeld();
  FUNC_STATE_ENTRY("NIV::RmUnm");
  int iRemoved = 0;
  for (size_t i = 0; i < m_vEntries.size();) {
    const SNetworkInterfaceEntry& rEntry = m_vEntries[i];
    if (rEntry.m_bMarked) {
      ++i;
      continue;
    }
    // The row is still in the list during this call, and its texts are passed directly, so the
    // erase has to come afterwards.
    if (m_pListener)
      m_pListener->HandleNetworkAddressLoss(m_pProvider, rEntry.m_wszName, rEntry.m_eType,
                                            rEntry.m_iPriority, rEntry.m_szAddress);
    // The next row slides into position i, so i stays: with only B unmarked in A, B, C, erasing
    // index 1 puts C there to be tested next.
    m_vEntries.erase(m_vEntries.begin() + static_cast<std::ptrdiff_t>(i));
    ++iRemoved;
  }
  return iRemoved;
}
