// The device information cache: entries, the map and the exchange (see
// DeviceInformationCache.h).
#include "messaging/hub/DeviceInformationCache.h"

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/Paths.h"
#include "core/UnitPaths.h"
#include "core/XmlDocument.h"

namespace {

// Keeps the last status, configuration and fences of capture devices in memory and, when a root
// folder is set, in one XML file per record. Deliveries go through the exchange into the map;
// lookups ask the hub first, then the map, which may fill an entry from disk. An entry tracks its
// three records separately as empty, received (still to be written) or stored (read from or
// written to its file). Delayed removal jobs write an entry out and drop it. Locks nest from the
// map to the entry, and entry code does not call the map.
const wchar_t g_wszStatusFile[] = L"Status.xml";
const wchar_t g_wszConfigFile[] = L"Config.xml";
const wchar_t g_wszFencesFile[] = L"Fences.xml";
const char g_szRemoveJobName[] = "remove device info from map";

// <root>/<device ID>, on the unit's tree. The ID is formatted here, so no
// outside text ever becomes part of the path.
std::wstring DeviceFolder(std::wstring const& wsRoot, int iDeviceID) {
  std::wstring wsFolder = wsRoot;
  mu::AddFolderSeparator(wsFolder);
  std::wstring wsID;
  wsFolder += mu::IntToString(iDeviceID, wsID);
  // The mapping is applied after the ID is appended, so the folder SaveDocument creates is the
  // same one DeviceFile builds its paths in.
  return mu::UnitPath(wsFolder);
}

// For device 42 and Status.xml the result is folder 42 under the root, then Status.xml. Saving and
// loading both get their paths here, so they cannot drift apart.
std::wstring DeviceFile(std::wstring const& wsRoot, int iDeviceID, wchar_t const* wszFile) {
  std::wstring wsPath = DeviceFolder(wsRoot, iDeviceID);
  mu::AddFolderSeparator(wsPath);
  return wsPath + wszFile;
}

// Writes one record's document into the device folder, creating the folder
// (one level) when needed. bWriteRecord fills the new root.
template <class TWrite>
bool SaveDocument(std::wstring const& wsRoot, int iDeviceID, wchar_t const* wszRootName,
                  wchar_t const* wszFile, TWrite writeRecord) {
  std::wstring wsFolder = DeviceFolder(wsRoot, iDeviceID);
  // Without the folder nothing is written, and the false result leaves the caller's record marked
  // as received, so a later save tries again.
  if (!mu::CreateDir(wsFolder.c_str())) return false;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(wszRootName, mu::g_wszSystemNamespaceURI);
  // The document is complete before the file is touched: if writeRecord fails, an earlier file
  // stays as it was.
  if (!xnRoot.IsValid() || !writeRecord(xnRoot)) return false;
  return xml.SaveToFile(DeviceFile(wsRoot, iDeviceID, wszFile).c_str());
}

// Reads the record under wszNode of the device's document into a copy of
// record, which it replaces only when the whole of it was read: a file that
// fails half-way changes nothing.
template <class TRecord>
bool LoadRecord(std::wstring const& wsRoot, int iDeviceID, wchar_t const* wszFile, wchar_t const* wszNode,
                TRecord& record) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromFile(DeviceFile(wsRoot, iDeviceID, wszFile).c_str());
  if (!xnRoot.IsValid()) return false;
  // The record is a child of the root, not the root itself. A document without that child counts
  // as not loaded, the same result as a missing file.
  CEasyXMLNode xnRecord = xnRoot.GetChildByName(wszNode);
  if (!xnRecord.IsValid()) return false;
  TRecord read(record);
  if (!read.FromXML(xnRecord)) return false;
  record = read;
  return true;
}

}  // namespace

// ---- Entry -----------------------------------------------------------------------------

void CDeviceInformationEntry::SetStatus(CCaptureDeviceStatus const& status, EDataCacheState eState) {
  FUNC_STATE_ENTRY("DIE::SS");
  // Record and state change under one lock, so a reader cannot pair a new record with an old
  // state. The map passes DATA_CACHE_RECEIVED, which also turns a stored record back into one that
  // has to be written. SetConfig and SetFences work the same way.
  CMutexProtection lock(m_mtxEntry);
  m_Status = status;
  m_eStatusState = eState;
}

void CDeviceInformationEntry::SetConfig(CCaptureDeviceConfiguration const& config, EDataCacheState eState) {
  FUNC_STATE_ENTRY("DIE::SC");
  CMutexProtection lock(m_mtxEntry);
  m_Config = config;
  m_eConfigState = eState;
}

void CDeviceInformationEntry::SetFences(SGeoFences const& fences, EDataCacheState eState) {
  FUNC_STATE_ENTRY("DIE::SF");
  CMutexProtection lock(m_mtxEntry);
  m_Fences = fences;
  m_eFencesState = eState;
}

bool CDeviceInformationEntry::GetStatus(CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("DIE::GS");
  CMutexProtection lock(m_mtxEntry);
  // In the empty state m_Status holds no real data, so the caller gets false and its own object is
  // left unchanged. No file is read here; GetORLoadStatus is the variant that does that.
  if (m_eStatusState == DATA_CACHE_EMPTY) return false;
  status = m_Status;
  return true;
}

bool CDeviceInformationEntry::GetConfig(CCaptureDeviceConfiguration& config) {
  FUNC_STATE_ENTRY("DIE::GC");
  CMutexProtection lock(m_mtxEntry);
  if (m_eConfigState == DATA_CACHE_EMPTY) return false;
  config = m_Config;
  return true;
}

bool CDeviceInformationEntry::GetFences(SGeoFences& fences) {
  FUNC_STATE_ENTRY("DIE::GF");
  CMutexProtection lock(m_mtxEntry);
  if (m_eFencesState == DATA_CACHE_EMPTY) return false;
  fences = m_Fences;
  return true;
}

bool CDeviceInformationEntry::GetName(std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIE::GN");
  CMutexProtection lock(m_mtxEntry);
  // The name is a field of the status record and has no state of its own, so it is available
  // exactly when the status is.
  if (m_eStatusState == DATA_CACHE_EMPTY) return false;
  wsName = m_Status.m_wsName;
  return true;
}

bool CDeviceInformationEntry::GetZoneName(int iIndex, std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIE::GZN");
  FUNC_STATE_PARAM(iIndex);
  CMutexProtection lock(m_mtxEntry);
  if (m_eFencesState == DATA_CACHE_EMPTY) return false;
  // A false result can therefore mean two things: no fences are cached, or the cached fences gave
  // no name for this index.
  return m_Fences.GetZoneName(iIndex, wsName);
}

bool CDeviceInformationEntry::HasUnsavedItems() {
  CMutexProtection lock(m_mtxEntry);
  // One received record is enough: with the status stored, the configuration received and the
  // fences empty, the answer is true and SaveAndRemove keeps the entry.
  return m_eStatusState == DATA_CACHE_RECEIVED || m_eConfigState == DATA_CACHE_RECEIVED ||
         m_eFencesState == DATA_CACHE_RECEIVED;
}

bool CDeviceInformationEntry::IsEmpty() {
  CMutexProtection lock(m_mtxEntry);
  // All three records must be empty. RemoveIfEmpty depends on this, so that a failed lookup of one
  // record does not throw away another that is cached.
  return m_eStatusState == DATA_CACHE_EMPTY && m_eConfigState == DATA_CACHE_EMPTY &&
         m_eFencesState == DATA_CACHE_EMPTY;
}

// Takes no lock itself: the caller holds m_mtxEntry and has checked that the status is empty,
// since a successful load overwrites m_Status. The record is marked as stored because it matches
// the file and needs no writing. LoadConfig and LoadFences have the same preconditions.
bool CDeviceInformationEntry::LoadStatus(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::LS");
  FUNC_STATE_PARAM(iDeviceID);
  if (!LoadRecord(wsRoot, iDeviceID, g_wszStatusFile, L"vrx:CaptureDeviceStatus", m_Status)) return false;
  m_eStatusState = DATA_CACHE_STORED;
  return true;
}

bool CDeviceInformationEntry::LoadConfig(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::LC");
  FUNC_STATE_PARAM(iDeviceID);
  if (!LoadRecord(wsRoot, iDeviceID, g_wszConfigFile, L"vrx:CaptureDeviceConfig", m_Config)) return false;
  m_eConfigState = DATA_CACHE_STORED;
  return true;
}

bool CDeviceInformationEntry::LoadFences(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::LF");
  FUNC_STATE_PARAM(iDeviceID);
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromFile(DeviceFile(wsRoot, iDeviceID, g_wszFencesFile).c_str());
  if (!xnRoot.IsValid()) return false;
  // In this document the root itself is the record, so SyncXML gets it directly; false reads, and
  // true in SaveFences writes. Reading into a local object leaves m_Fences and its state unchanged
  // on failure.
  SGeoFences fences;
  if (!fences.SyncXML(xnRoot, false)) return false;
  m_Fences = fences;
  m_eFencesState = DATA_CACHE_STORED;
  return true;
}

bool CDeviceInformationEntry::GetORLoadStatus(int iDeviceID, CCaptureDeviceStatus& status,
                                              std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::GOLS");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  // The file is read only while the record is empty, so a delivered status is not replaced by an
  // older file. The mutex stays held through the load: a second caller waits and then finds the
  // record in memory, and a delivery cannot slip in between the check and the load.
  if (m_eStatusState == DATA_CACHE_EMPTY && !LoadStatus(iDeviceID, wsRoot)) return false;
  status = m_Status;
  return true;
}

bool CDeviceInformationEntry::GetORLoadConfig(int iDeviceID, CCaptureDeviceConfiguration& config,
                                              std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::GOLC");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  if (m_eConfigState == DATA_CACHE_EMPTY && !LoadConfig(iDeviceID, wsRoot)) return false;
  config = m_Config;
  return true;
}

bool CDeviceInformationEntry::GetORLoadFences(int iDeviceID, SGeoFences& fences, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::GOLF");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  if (m_eFencesState == DATA_CACHE_EMPTY && !LoadFences(iDeviceID, wsRoot)) return false;
  fences = m_Fences;
  return true;
}

bool CDeviceInformationEntry::GetORLoadName(int iDeviceID, std::wstring const& wsRoot, std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIE::GOLN");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  // Asking for the name loads the whole status, so a later status lookup is served from memory.
  if (m_eStatusState == DATA_CACHE_EMPTY && !LoadStatus(iDeviceID, wsRoot)) return false;
  wsName = m_Status.m_wsName;
  return true;
}

bool CDeviceInformationEntry::GetORLoadZoneName(int iDeviceID, int iIndex, std::wstring const& wsRoot,
                                                std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIE::GOLZN");
  FUNC_STATE_PARAM(iDeviceID);
  FUNC_STATE_PARAM(iIndex);
  CMutexProtection lock(m_mtxEntry);
  if (m_eFencesState == DATA_CACHE_EMPTY && !LoadFences(iDeviceID, wsRoot)) return false;
  // The index may still be refused after a successful load. The fences then stay cached although
  // the call returns false.
  return m_Fences.GetZoneName(iIndex, wsName);
}

void CDeviceInformationEntry::SaveStatus(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::SvS");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  // An empty record has nothing to write and a stored one is already on disk. The mutex is held
  // until the state is set below; otherwise a status delivered during the write would be marked as
  // stored without having been written. If the write fails, the state stays received and the next
  // save repeats it.
  if (m_eStatusState != DATA_CACHE_RECEIVED) return;
  if (SaveDocument(wsRoot, iDeviceID, L"vrx:Message", g_wszStatusFile,
                   [this](CEasyXMLNode& xnRoot) { return m_Status.ToXML(xnRoot); }))
    m_eStatusState = DATA_CACHE_STORED;
}

void CDeviceInformationEntry::SaveConfig(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::SvC");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  if (m_eConfigState != DATA_CACHE_RECEIVED) return;
  // The generic form leaves the device's passwords out.
  if (SaveDocument(wsRoot, iDeviceID, L"vrx:Message", g_wszConfigFile,
                   [this](CEasyXMLNode& xnRoot) { return m_Config.ToXML(xnRoot); }))
    m_eConfigState = DATA_CACHE_STORED;
}

void CDeviceInformationEntry::SaveFences(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIE::SvF");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxEntry);
  if (m_eFencesState != DATA_CACHE_RECEIVED) return;
  // The fences are written straight into a root named vrx:Fences, without a child node around
  // them, which is the layout LoadFences reads.
  if (SaveDocument(wsRoot, iDeviceID, L"vrx:Fences", g_wszFencesFile,
                   [this](CEasyXMLNode& xnRoot) { return m_Fences.SyncXML(xnRoot, true); }))
    m_eFencesState = DATA_CACHE_STORED;
}

// ---- Map ---------------------------------------------------------------------------------

namespace {

CDeviceInformationEntry* NewEntry() {
  CDeviceInformationEntry* pEntry = new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>();
  // Whatever takes an entry out of the map owes exactly one Release for this reference.
  pEntry->AddRef();  // the map's reference
  return pEntry;
}

}  // namespace

// RemoveAll writes nothing, so records still to be saved must be written before the map is
// deleted; the exchange's destructor does this when files are enabled.
CDeviceInformationMap::~CDeviceInformationMap() { RemoveAll(); }

CDeviceInformationEntry* CDeviceInformationMap::FindEntry(int iDeviceID, CStickyScope& scope) {
  FUNC_STATE_ENTRY("DIM::FE");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapEntries.find(iDeviceID);
  if (it == m_mapEntries.end()) return nullptr;
  // The reference is taken under the map mutex. Without it, a removal on another thread could
  // destroy the entry between the lookup and its use by the caller.
  scope.Assign(it->second);
  return it->second;
}

CDeviceInformationEntry* CDeviceInformationMap::FindOrAddDeviceEntry(int iDeviceID, CStickyScope& scope) {
  FUNC_STATE_ENTRY("DIM::FOADE");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxMap);
  // Indexing inserts a null pointer for an unknown device, and the reference lets the next line
  // fill that same slot. No null is left in the map, which is why the other methods use the stored
  // pointers without a test.
  CDeviceInformationEntry*& pEntry = m_mapEntries[iDeviceID];
  if (!pEntry) pEntry = NewEntry();
  scope.Assign(pEntry);
  return pEntry;
}

// Deliveries store into the entry with the map mutex held, so that an entry
// cannot be taken out (as empty, or for saving) between finding it and
// storing into it: the record would be lost with it.
void CDeviceInformationMap::HandleNewDeviceStatus(CCaptureDeviceStatus const& status) {
  FUNC_STATE_ENTRY("DIM::HNDS");
  CMutexProtection lock(m_mtxMap);
  CDeviceInformationEntry*& pEntry = m_mapEntries[status.m_iDeviceID];
  if (!pEntry) pEntry = NewEntry();
  // This takes the entry mutex while the map mutex is held. Code added to the entry must not go
  // the other way and call the map, or two threads could block each other.
  pEntry->SetStatus(status, DATA_CACHE_RECEIVED);
}

void CDeviceInformationMap::HandleNewDeviceConfig(CCaptureDeviceConfiguration const& config) {
  FUNC_STATE_ENTRY("DIM::HNDC");
  CMutexProtection lock(m_mtxMap);
  CDeviceInformationEntry*& pEntry = m_mapEntries[config.m_iDeviceID];
  if (!pEntry) pEntry = NewEntry();
  pEntry->SetConfig(config, DATA_CACHE_RECEIVED);
}

void CDeviceInformationMap::HandleNewDeviceFences(int iDeviceID, SGeoFences const& fences) {
  FUNC_STATE_ENTRY("DIM::HNDF");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxMap);
  CDeviceInformationEntry*& pEntry = m_mapEntries[iDeviceID];
  if (!pEntry) pEntry = NewEntry();
  pEntry->SetFences(fences, DATA_CACHE_RECEIVED);
}

bool CDeviceInformationMap::GetLastStatus(int iDeviceID, CCaptureDeviceStatus& status) {
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  // An unknown device gives false without an entry being added, unlike the GetORLoad variants,
  // which need an entry to load into.
  return pEntry && pEntry->GetStatus(status);
}

bool CDeviceInformationMap::GetLastConfig(int iDeviceID, CCaptureDeviceConfiguration& config) {
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  return pEntry && pEntry->GetConfig(config);
}

bool CDeviceInformationMap::GetLastFences(int iDeviceID, SGeoFences& fences) {
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  return pEntry && pEntry->GetFences(fences);
}

bool CDeviceInformationMap::GetLastName(int iDeviceID, std::wstring& wsName) {
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  return pEntry && pEntry->GetName(wsName);
}

bool CDeviceInformationMap::GetLastZoneName(int iDeviceID, int iIndex, std::wstring& wsName) {
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  return pEntry && pEntry->GetZoneName(iIndex, wsName);
}

bool CDeviceInformationMap::GetORLoadLastStatus(int iDeviceID, CCaptureDeviceStatus& status,
                                                std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::GOLLS");
  CStickyScope scope;
  // The entry is added before anything is read, so that concurrent lookups of one device meet at
  // the same entry mutex and share one load. The map mutex is already free by then, so a slow file
  // does not hold up other devices.
  CDeviceInformationEntry* pEntry = FindOrAddDeviceEntry(iDeviceID, scope);
  if (pEntry->GetORLoadStatus(iDeviceID, status, wsRoot)) return true;
  // A lookup that found nothing takes its new entry out again; otherwise each unknown ID asked for
  // would leave an empty entry behind.
  RemoveIfEmpty(iDeviceID, pEntry);
  return false;
}

bool CDeviceInformationMap::GetORLoadLastConfig(int iDeviceID, CCaptureDeviceConfiguration& config,
                                                std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::GOLLC");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindOrAddDeviceEntry(iDeviceID, scope);
  if (pEntry->GetORLoadConfig(iDeviceID, config, wsRoot)) return true;
  RemoveIfEmpty(iDeviceID, pEntry);
  return false;
}

bool CDeviceInformationMap::GetORLoadLastFences(int iDeviceID, SGeoFences& fences, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::GOLLF");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindOrAddDeviceEntry(iDeviceID, scope);
  if (pEntry->GetORLoadFences(iDeviceID, fences, wsRoot)) return true;
  RemoveIfEmpty(iDeviceID, pEntry);
  return false;
}

bool CDeviceInformationMap::GetORLoadLastName(int iDeviceID, std::wstring const& wsRoot, std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIM::GOLLN");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindOrAddDeviceEntry(iDeviceID, scope);
  if (pEntry->GetORLoadName(iDeviceID, wsRoot, wsName)) return true;
  RemoveIfEmpty(iDeviceID, pEntry);
  return false;
}

bool CDeviceInformationMap::GetORLoadZoneName(int iDeviceID, int iIndex, std::wstring const& wsRoot,
                                              std::wstring& wsName) {
  FUNC_STATE_ENTRY("DIM::GOLZN");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindOrAddDeviceEntry(iDeviceID, scope);
  if (pEntry->GetORLoadZoneName(iDeviceID, iIndex, wsRoot, wsName)) return true;
  // A false result can also come from an index without a name. The entry then holds loaded fences,
  // is not empty and stays in the map.
  RemoveIfEmpty(iDeviceID, pEntry);
  return false;
}

void CDeviceInformationMap::SaveStatus(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::SS");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  // The write runs without the map mutex; the scope keeps the entry alive even if it is removed
  // meanwhile. The entry stays cached afterwards.
  if (pEntry) pEntry->SaveStatus(iDeviceID, wsRoot);
}

void CDeviceInformationMap::SaveConfig(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::SC");
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  if (pEntry) pEntry->SaveConfig(iDeviceID, wsRoot);
}

void CDeviceInformationMap::Remove(int iDeviceID) {
  FUNC_STATE_ENTRY("DIM::R");
  FUNC_STATE_PARAM(iDeviceID);
  CDeviceInformationEntry* pEntry = nullptr;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapEntries.find(iDeviceID);
    if (it == m_mapEntries.end()) return;
    pEntry = it->second;
    m_mapEntries.erase(it);
  }
  // The pointer was taken out under the mutex, so no other thread can find the entry any more. A
  // lookup that already holds it in a scope keeps it alive past this Release. Unsaved records are
  // not written here.
  pEntry->Release();
}

void CDeviceInformationMap::RemoveAll() {
  FUNC_STATE_ENTRY("DIM::RA");
  CMutexProtection lock(m_mtxMap);
  for (auto& entry : m_mapEntries) entry.second->Release();
  m_mapEntries.clear();
}

void CDeviceInformationMap::RemoveIfEmpty(int iDeviceID, CDeviceInformationEntry* pEntry) {
  FUNC_STATE_ENTRY("DIM::RIE");
  FUNC_STATE_PARAM(iDeviceID);
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapEntries.find(iDeviceID);
  // The map was unlocked since the caller got its entry, so things may have changed: the entry may
  // be gone, replaced by another for the same ID, or filled by a delivery or another load. In each
  // case it is left alone.
  if (it == m_mapEntries.end() || it->second != pEntry || !pEntry->IsEmpty()) return;
  m_mapEntries.erase(it);
  pEntry->Release();  // the caller's scope still holds it
}

void CDeviceInformationMap::SaveAndRemove(int iDeviceID, std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::SAR");
  FUNC_STATE_PARAM(iDeviceID);
  // The entry stays in the map while it is written: a lookup meanwhile finds
  // it, instead of reading the file that is about to be replaced into a new
  // entry and serving that stale copy. The map mutex is not held while saving.
  CStickyScope scope;
  CDeviceInformationEntry* pEntry = FindEntry(iDeviceID, scope);
  if (!pEntry) return;
  // Each call takes and frees the entry mutex on its own and skips records that are not in the
  // received state.
  pEntry->SaveConfig(iDeviceID, wsRoot);
  pEntry->SaveStatus(iDeviceID, wsRoot);
  pEntry->SaveFences(iDeviceID, wsRoot);
  // An item that could not be written, or that arrived while saving, keeps
  // the entry for the next save.
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapEntries.find(iDeviceID);
  // The pointer comparison matters because the map was unlocked during the writes, and the ID may
  // now belong to a different entry. If a status arrives just after SaveStatus returned, its state
  // is received again and the entry stays.
  if (it == m_mapEntries.end() || it->second != pEntry || pEntry->HasUnsavedItems()) return;
  m_mapEntries.erase(it);
  pEntry->Release();  // the map's reference; the scope still holds one
}

void CDeviceInformationMap::SaveAndRemoveAll(std::wstring const& wsRoot) {
  FUNC_STATE_ENTRY("DIM::SARA");
  // Here the map mutex is held through the writes, unlike in SaveAndRemove. Deliveries and lookups
  // wait until the map is empty, so no record can be stored into an entry that is on its way out.
  CMutexProtection lock(m_mtxMap);
  for (auto& entry : m_mapEntries) {
    entry.second->SaveConfig(entry.first, wsRoot);
    entry.second->SaveStatus(entry.first, wsRoot);
    entry.second->SaveFences(entry.first, wsRoot);
    entry.second->Release();
  }
  m_mapEntries.clear();
}

int CDeviceInformationMap::GetCount() {
  CMutexProtection lock(m_mtxMap);
  return static_cast<int>(m_mapEntries.size());
}

// ---- Removal jobs --------------------------------------------------------------------------

// The task of the exchange's removal jobs. Each pending job holds a counted
// reference on it, and it reaches the exchange only while the exchange lives:
// the exchange detaches it on release (waiting for a job that is running)
// before cancelling the pending ones, so no job ever runs on a released
// exchange.
class CDeviceRemovalTask : public IScheduledTask, public virtual ISticky {
 public:
  // The pointer back to the exchange is not counted, so the exchange has to call Detach before it
  // goes away.
  explicit CDeviceRemovalTask(CCaptureDeviceInformationExchange* pExchange) : m_pExchange(pExchange) {}

  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override {
    {
      // The mutex stays locked for the whole removal, which is what makes Detach wait for a
      // running job. The block ends before Release because the mutex is a member of this task, and
      // that Release may destroy it.
      CMutexProtection lock(m_mtxExchange);
      if (m_pExchange) m_pExchange->TimeToRemoveDevice(pScheduler, pContext, iParam, bReschedule);
    }
    bReschedule = false;  // the job's reference goes now
    Release();
  }
  // Gives back the reference of a job that is cancelled instead of run, so a job gives up its
  // reference exactly once, here or in TimeArrived.
  void Abort(IScheduler*, void*, int) override { Release(); }

  void Detach() {
    // Returns only once no job is inside the exchange; jobs that start later find null and do
    // nothing but drop their reference. The caller must not hold m_mtxSettings, since a running
    // removal takes it in GetSettings.
    CMutexProtection lock(m_mtxExchange);
    m_pExchange = nullptr;
  }

 protected:
  virtual ~CDeviceRemovalTask() = default;

 private:
  CMutualExclusion m_mtxExchange;
  CCaptureDeviceInformationExchange* m_pExchange;  // null once detached
};

// ---- Exchange ------------------------------------------------------------------------------

CCaptureDeviceInformationExchange::CCaptureDeviceInformationExchange()
    : m_pDeviceInformationMap(new CDeviceInformationMap()),
      m_pRemovalTask(new AutoDeleteThreadObjectImpl<CDeviceRemovalTask>(this)) {
  // The exchange's own reference keeps the task alive between jobs, until the destructor releases
  // it.
  m_pRemovalTask->AddRef();
}

CCaptureDeviceInformationExchange::~CCaptureDeviceInformationExchange() {
  FUNC_STATE_ENTRY("CDIE::~");
  // Detaching comes first: from here on no job can reach the exchange, even one the scheduler
  // starts before RemoveTask is called.
  m_pRemovalTask->Detach();
  IScheduler* pScheduler;
  {
    CMutexProtection lock(m_mtxSettings);
    pScheduler = m_pRemovalScheduler;
    m_pRemovalScheduler = nullptr;
  }
  // No device ID is given, in contrast to the call in RescheduleDeviceRemove, because the jobs of
  // all devices have to go.
  if (pScheduler) pScheduler->RemoveTask(m_pRemovalTask, nullptr);
  m_pRemovalTask->Release();
  // The last save comes after the jobs are shut out and before the map is deleted, whose own
  // destructor would drop unsaved records.
  if (m_bCacheFilesEnabled) m_pDeviceInformationMap->SaveAndRemoveAll(m_wsDevicesRootDir);
  delete m_pDeviceInformationMap;
  if (pScheduler) pScheduler->Release();
}

void CCaptureDeviceInformationExchange::GetSettings(std::wstring& wsRoot, bool& bFilesEnabled,
                                                    CStickyScope& scheduler) {
  // Copies the settings so that callers can use files and scheduler without holding the mutex. The
  // scheduler is referenced inside the lock, so a concurrent SetDevicesRootDir cannot release it
  // under the caller. A change of folder takes effect with the next call.
  CMutexProtection lock(m_mtxSettings);
  wsRoot = m_wsDevicesRootDir;
  bFilesEnabled = m_bCacheFilesEnabled;
  scheduler.Assign(m_pRemovalScheduler);
}

void CCaptureDeviceInformationExchange::SetDevicesRootDir(std::wstring const& wsPath) {
  FUNC_STATE_ENTRY("CDIE::SDRD");
  const wchar_t* wszPath = wsPath.c_str();
  FUNC_STATE_PARAM(wszPath);
  IScheduler* pPrevious = nullptr;
  {
    CMutexProtection lock(m_mtxSettings);
    // Without a hub the present scheduler is kept; the path is still taken over below.
    if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol()) {
      IScheduler* pScheduler = pHub->GetLocalStorageScheduler();
      // The reference counts move only when the scheduler really changes. The new one is
      // referenced before it is stored, and the old one is set aside.
      if (pScheduler != m_pRemovalScheduler) {
        if (pScheduler) pScheduler->AddRef();
        pPrevious = m_pRemovalScheduler;
        m_pRemovalScheduler = pScheduler;
      }
    }
    m_wsDevicesRootDir = wsPath;
    // An empty path switches the files off: lookups then use memory alone, and a removed device's
    // records are dropped without being written.
    m_bCacheFilesEnabled = !wsPath.empty();
  }
  // Released after the mutex is free, so that a scheduler destroyed by this call does not do its
  // shutdown work under the settings lock.
  if (pPrevious) pPrevious->Release();
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) {
  m_pDeviceInformationMap->HandleNewDeviceConfig(config);
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) {
  m_pDeviceInformationMap->HandleNewDeviceStatus(status);
}

void CCaptureDeviceInformationExchange::HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) {
  m_pDeviceInformationMap->HandleNewDeviceFences(iDeviceID, fences);
}

void CCaptureDeviceInformationExchange::HandleDeviceDisconnection(int iDeviceID) {
  FUNC_STATE_ENTRY("CDIE::HDD");
  FUNC_STATE_PARAM(iDeviceID);
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // With a scheduler the entry stays for the delay, so lookups shortly after a disconnection are
  // still answered from memory. Without one nothing would remove it later, so it goes at once.
  if (scheduler.Get())
    RescheduleDeviceRemove(iDeviceID);
  else
    RemoveDevice(iDeviceID);
}

bool CCaptureDeviceInformationExchange::GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("CDIE::GLDS");
  FUNC_STATE_PARAM(iDeviceID);
  // The hub's answer comes first and ends the lookup; the cached entry and its removal job are not
  // touched. The hub reference lasts only for this statement, so it is not held while a file is
  // read.
  if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
      pHub && pHub->GetLastDeviceStatus(iDeviceID, status))
    return true;
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // With files enabled a miss in memory goes on to the disk; otherwise memory alone decides.
  bool bFound = bFiles ? m_pDeviceInformationMap->GetORLoadLastStatus(iDeviceID, status, wsRoot)
                       : m_pDeviceInformationMap->GetLastStatus(iDeviceID, status);
  // A hit, including one just loaded from disk, starts the delay afresh, so a device that is still
  // being asked about stays cached.
  if (bFound) RescheduleDeviceRemove(iDeviceID);
  return bFound;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceName(int iDeviceID, std::wstring& wsName) {
  FUNC_STATE_ENTRY("CDIE::GLDN");
  FUNC_STATE_PARAM(iDeviceID);
  if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
      pHub && pHub->GetLastDeviceName(iDeviceID, wsName))
    return true;
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  bool bFound = bFiles ? m_pDeviceInformationMap->GetORLoadLastName(iDeviceID, wsRoot, wsName)
                       : m_pDeviceInformationMap->GetLastName(iDeviceID, wsName);
  if (bFound) RescheduleDeviceRemove(iDeviceID);
  return bFound;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) {
  FUNC_STATE_ENTRY("CDIE::GLDC");
  FUNC_STATE_PARAM(iDeviceID);
  if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
      pHub && pHub->GetLastDeviceConfig(iDeviceID, config))
    return true;
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  bool bFound = bFiles ? m_pDeviceInformationMap->GetORLoadLastConfig(iDeviceID, config, wsRoot)
                       : m_pDeviceInformationMap->GetLastConfig(iDeviceID, config);
  if (bFound) RescheduleDeviceRemove(iDeviceID);
  return bFound;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) {
  FUNC_STATE_ENTRY("CDIE::GLDGF");
  FUNC_STATE_PARAM(iDeviceID);
  if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
      pHub && pHub->GetLastDeviceGeoFences(iDeviceID, fences))
    return true;
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  return bFiles ? m_pDeviceInformationMap->GetORLoadLastFences(iDeviceID, fences, wsRoot)
                : m_pDeviceInformationMap->GetLastFences(iDeviceID, fences);
}

bool CCaptureDeviceInformationExchange::GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) {
  FUNC_STATE_ENTRY("CDIE::GLDZN");
  FUNC_STATE_PARAM(iDeviceID);
  FUNC_STATE_PARAM(iZoneIndex);
  if (const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
      pHub && pHub->GetLastDeviceZoneName(iDeviceID, iZoneIndex, wsName))
    return true;
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // False does not tell whether the fences or just the name for this index are lacking.
  return bFiles ? m_pDeviceInformationMap->GetORLoadZoneName(iDeviceID, iZoneIndex, wsRoot, wsName)
                : m_pDeviceInformationMap->GetLastZoneName(iDeviceID, iZoneIndex, wsName);
}

void CCaptureDeviceInformationExchange::RescheduleDeviceRemove(int iDeviceID) {
  FUNC_STATE_ENTRY("CDIE::RDR");
  FUNC_STATE_PARAM(iDeviceID);
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  IScheduler* pScheduler = scheduler.GetAs<IScheduler>();
  if (!pScheduler) return;
  // Cancelling and scheduling must be one step: two threads that both cancelled first and then
  // both scheduled would leave two jobs for the device. The removal job's own path does not take
  // this mutex.
  CMutexProtection lock(m_mtxRemovals);
  // Exchange and device ID together pick out the job, matching the values passed to Schedule
  // below, so the jobs of other devices keep their times.
  pScheduler->RemoveTask(m_pRemovalTask, nullptr, this, iDeviceID);
  m_pRemovalTask->AddRef();  // the new job's reference
  // The reference is taken before this call because the job may run and release it before Schedule
  // returns. If scheduling fails there is no job to give it back, so it is released here.
  if (!pScheduler->Schedule(REMOVE_DEVICE_DELAY_US, g_szRemoveJobName, m_pRemovalTask, nullptr, nullptr, this,
                            iDeviceID))
    m_pRemovalTask->Release();
}

void CCaptureDeviceInformationExchange::RemoveDevice(int iDeviceID) {
  FUNC_STATE_ENTRY("CDIE::RD");
  FUNC_STATE_PARAM(iDeviceID);
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // With files enabled, an entry whose write failed stays in the map; without files it is dropped
  // unconditionally.
  if (bFiles)
    m_pDeviceInformationMap->SaveAndRemove(iDeviceID, wsRoot);
  else
    m_pDeviceInformationMap->Remove(iDeviceID);
}

void CCaptureDeviceInformationExchange::TimeToRemoveDevice(IScheduler*, void*, int iDeviceID, bool&) {
  // Runs from the removal task with the task's mutex held. The reschedule flag is ignored because
  // the task itself sets it to false.
  RemoveDevice(iDeviceID);
}

void CCaptureDeviceInformationExchange::SaveDeviceStatus(int iDeviceID) {
  FUNC_STATE_ENTRY("CDIE::SDS");
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // Writes the record if it is unsaved but leaves the entry cached, in contrast to RemoveDevice.
  // Without files there is nothing to do.
  if (bFiles) m_pDeviceInformationMap->SaveStatus(iDeviceID, wsRoot);
}

void CCaptureDeviceInformationExchange::SaveDeviceConfig(int iDeviceID) {
  FUNC_STATE_ENTRY("CDIE::SDC");
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  if (bFiles) m_pDeviceInformationMap->SaveConfig(iDeviceID, wsRoot);
}

void CCaptureDeviceInformationExchange::TimeToSaveStatus(IScheduler*, void* pContext, int iDeviceID, bool&) {
  // The exchange is taken from the job's context, so whoever schedules this must pass a
  // CCaptureDeviceInformationExchange pointer there; a cast from void* does not adjust a pointer
  // to a base class.
  static_cast<CCaptureDeviceInformationExchange*>(pContext)->SaveDeviceStatus(iDeviceID);
}

void CCaptureDeviceInformationExchange::TimeToSaveConfig(IScheduler*, void* pContext, int iDeviceID, bool&) {
  static_cast<CCaptureDeviceInformationExchange*>(pContext)->SaveDeviceConfig(iDeviceID);
}

void CCaptureDeviceInformationExchange::SaveAndRemoveAll() {
  FUNC_STATE_ENTRY("CDIE::SARA");
  std::wstring wsRoot;
  bool bFiles;
  CStickyScope scheduler;
  GetSettings(wsRoot, bFiles, scheduler);
  // With files disabled the entries stay in memory.
  if (bFiles) m_pDeviceInformationMap->SaveAndRemoveAll(wsRoot);
}
