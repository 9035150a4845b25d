// IWebPagesHub: what the built-in pages use of the messaging hub beyond its
// storage role (IHubStorage: device records and rules, commands, the
// upload agents, the transfer roots, the logger and the schedulers). The
// application implements it over the hub and the web front; tests give
// their own.
//
// Every call locks what it reads itself and returns copies; none may be
// made with a lock of the pages' own held (the pages keep none).
#pragma once

#include <string>

#include "records/AccessPermissionTables.h"
#include "records/DevicesSummaryMessage.h"

class CMessagingConnnectionContext;
class IHubStorage;
struct SCaptureDeviceCommand;

// Who is logged in on a connection's monitor channel.
struct SPageUser {
  bool m_bHasChannel = false;
  bool m_bLoggedOut = false;     // the logout pair arrived on the channel
  std::string m_sUsersText;      // the channel's logged-in users text (UTF-8, raw)
  std::string m_sURLParams;      // "username=..&password=.." of the significant identification; empty: none
  std::wstring m_wsUserName;     // the first identification with a name, and its password
  std::wstring m_wsPassword;
};

class IWebPagesHub {
 public:
  // The hub's storage role; never null while the pages are used.
  virtual IHubStorage* GetStorage() = 0;
  // The ID of the unit's first local capture device; 0 without one.
  virtual int GetFirstLocalDeviceID() = 0;
  // The product name and its initials (wide, as the hub holds them).
  virtual std::wstring GetProductName() = 0;
  virtual std::wstring GetProductInitials() = 0;
  // The hub's monitor identification without an answer to the peer; true
  // when the user is now logged in on the connection. A refused password
  // counts against the peer's address.
  virtual bool IdentifyMonitor(CMessagingConnnectionContext* pContext, const std::wstring& wsUser,
                               const std::wstring& wsPassword) = 0;
  // Releases what the connection holds as a monitor (channel, streams,
  // guest channel).
  virtual void ReleaseMonitor(CMessagingConnnectionContext* pContext) = 0;
  virtual void GetMonitorUser(CMessagingConnnectionContext* pContext, SPageUser& user) = 0;
  // The devices the connection may see, local then remote.
  virtual void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnnectionContext* pContext) = 0;
  // The password of the logout pair (user "logout"); empty: no logout
  // control is offered.
  virtual std::wstring GetLogoutPassword() = 0;
  // The delayed 401 challenge; false when it could not be scheduled.
  virtual bool ScheduleChallenge(CMessagingConnnectionContext* pContext) = 0;
  // Session cookies of the web front.
  virtual bool CreateCookie(std::string& sCookie, const std::wstring& wsUser) = 0;
  virtual void ExpireCookie(const std::string& sCookie) = 0;
  // Percent of the HTTP download to the connection with that index; -1
  // when none is known.
  virtual int GetHTTPDownloadProgress(int iContextID) = 0;
  // The packet pool's HTML table in at most iSize bytes; its length.
  virtual int DumpBinaryPacketsPoolHTML(char* szBuffer, int iSize) = 0;
  // The index of the recording of the channel pair (as the device reports
  // it, or as this unit's local recorders hold it with bServer); -1 when
  // none.
  virtual int GetRecordingIndex(int iDeviceID, int iVideoChannel, int iAudioChannel, bool bServer) = 0;
  // Routes the command to its device, on behalf of the connection (null:
  // the unit itself); false when it could not be delivered.
  virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                                   bool bSend) = 0;

 protected:
  ~IWebPagesHub() = default;
};
