// The playback location finder over a recording folder's location logs.
#include "recording/PlaybackLocationFinder.h"

#include <algorithm>

#include "core/FunctionState.h"

CLocationsHistoryResources::~CLocationsHistoryResources() { Close(); }

// Lists and directory are reset before the open, so a failure leaves no log of the previous folder
// behind. A log that exists but cannot be opened is left out, and true can come with an empty
// list.
bool CLocationsHistoryResources::Prepare(int iDeviceID, const std::wstring& wsRoot, const std::wstring& wsRelative) {
  m_iDeviceID = iDeviceID;
  m_vHistories.clear();
  m_vNames.clear();
  m_Directory.Close();
  if (!m_Directory.Open(wsRoot, wsRelative)) return false;
  const std::wstring wsServer = L"ServerLocations.txt";
  if (m_Directory.FileExists(wsServer)) (void)AddLocationsFile(wsServer);
  const std::wstring wsDevice = L"DeviceLocations_" + std::to_wstring(iDeviceID) + L".txt";
  if (m_Directory.FileExists(wsDevice)) (void)AddLocationsFile(wsDevice);
  std::vector<std::wstring> vNames;
  (void)m_Directory.FindFiles(L".txt", vNames);
  // FindFiles promises no order here, so the sort fixes the search order. The 13 below is the
  // length of "LocationsLog_".
  std::sort(vNames.begin(), vNames.end());
  for (const std::wstring& wsName : vNames)
    if (wsName.compare(0, 13, L"LocationsLog_") == 0) (void)AddLocationsFile(wsName);
  return true;
}

bool CLocationsHistoryResources::AddLocationsFile(const std::wstring& wsName) {
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  if (!pHistory->OpenLocationsLogFileForReading(m_Directory, wsName)) return false;
  // Name and history are appended together, after the open succeeded, so the same index means the
  // same log in both vectors.
  m_vHistories.push_back(pHistory);
  m_vNames.push_back(wsName);
  return true;
}

bool CLocationsHistoryResources::FindNewLocation(uint64_t ullTime, SLocationPacket& location) {
  FUNC_STATE_ENTRY("LHR::FNL");
  // LSR_NO_ANSWER passes the question to the next log, while LSR_SAME_ENTRY ends it, so a later
  // log cannot replace a position that still holds. location is written for a new entry only.
  for (const CStickyPtr<CLocationsHistory>& pHistory : m_vHistories) {
    SLocationHistoricalEntry entry;
    switch (pHistory->FindByTime(m_iDeviceID, ullTime, entry)) {
      case LSR_NEW_ENTRY:
        location = entry.m_Location;
        return true;
      case LSR_SAME_ENTRY:
        return false;
      case LSR_NO_ANSWER:
        break;
    }
  }
  return false;
}

void CLocationsHistoryResources::Close() {
  FUNC_STATE_ENTRY("LHR::Cl");
  for (const CStickyPtr<CLocationsHistory>& pHistory : m_vHistories) pHistory->CloseFiles();
}

bool CPlaybackLocationFinder::FindNewLocation(uint64_t ullTime, SLocationPlaybackPacket& packet) {
  // Binding the base part lets the search write straight into the caller's packet.
  SLocationPacket& location = packet;
  return m_Resources.FindNewLocation(ullTime, location);
}
