// The playback location finder: where a played recording's device was when
// a frame was recorded, looked up in the location logs of the recording's
// own folder ("ServerLocations.txt", the device's "DeviceLocations_<id>.txt",
// then the daily "LocationsLog_" files in name order). Each log is a
// reading locations history with its own search caches, so successive
// frame times of one playback read little.
//
// Used by one playback agent on its thread; no lock. The folder is reached
// from its recordings root without following links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/RootedDirectory.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "recording/LocationsHistory.h"

// The open logs of one folder, in search order.
class CLocationsHistoryResources {
 public:
  CLocationsHistoryResources() = default;
  ~CLocationsHistoryResources();
  CLocationsHistoryResources(const CLocationsHistoryResources&) = delete;
  CLocationsHistoryResources& operator=(const CLocationsHistoryResources&) = delete;

  // Drops the logs of before and opens those of the folder wsRelative below
  // wsRoot for the device; false when the folder cannot be opened (no logs).
  bool Prepare(int iDeviceID, const std::wstring& wsRoot, const std::wstring& wsRelative);
  // Opens one log of the folder and appends it; false when it cannot be
  // opened (it is not added).
  bool AddLocationsFile(const std::wstring& wsName);
  // The first log, in order, that knows a new location for the time gives
  // it (true); a log whose last answer still holds ends the search (false).
  bool FindNewLocation(uint64_t ullTime, SLocationPacket& location);
  // Closes the files; the list stays.
  void Close();
  size_t GetNumberOfFiles() const { return m_vHistories.size(); }
  // The log names in search order.
  const std::vector<std::wstring>& GetFileNames() const { return m_vNames; }

 private:
  CRootedDirectory m_Directory;
  int m_iDeviceID = 0;
  std::vector<CStickyPtr<CLocationsHistory>> m_vHistories;
  std::vector<std::wstring> m_vNames;
};

class CPlaybackLocationFinder {
 public:
  void SetDeviceID(int iDeviceID) { m_iDeviceID = iDeviceID; }
  // The recording's folder: its storage root and the folder below it.
  void SetDirectory(const std::wstring& wsRoot, const std::wstring& wsRelative) {
    m_wsRoot = wsRoot;
    m_wsRelative = wsRelative;
  }
  // Called at each file of the recording the agent opens.
  bool Prepare() { return m_Resources.Prepare(m_iDeviceID, m_wsRoot, m_wsRelative); }
  // Fills the location part of the packet; false when no new location.
  bool FindNewLocation(uint64_t ullTime, SLocationPlaybackPacket& packet);
  void Close() { m_Resources.Close(); }
  const CLocationsHistoryResources& GetResources() const { return m_Resources; }

 private:
  int m_iDeviceID = 0;
  std::wstring m_wsRoot;
  std::wstring m_wsRelative;
  CLocationsHistoryResources m_Resources;
};
