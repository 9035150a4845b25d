// What the storage pages use of the layers around them, declared here so
// that the pages can be driven without a whole hub or web front: the hub's
// local-storage scheduler and file closing, the recordings root of the local
// recorder configuration and its change, and the web front's session
// anti-forgery token and per-connection data slot. CHubStorageManagementLink
// (HubStorageManagementLink.h) implements the hub side over the real hub;
// the web front implements IStorageWebFront; tests implement both.
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/WebInterfaces.h"

// The hub as the storage pages use it.
class IStorageManagementHub : public virtual ISticky {
 public:
  // The local-storage scheduler (no reference for the caller); null while
  // there is none.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // The recordings root of the local recorder configuration as configured
  // (a fixed path of the unit, before mapping onto the unit root); empty
  // while none is set.
  virtual std::wstring GetRecordingsRootDirectory() = 0;
  // Closes all local recordings and the location and event history files.
  virtual void CloseAllFiles() = 0;
  // The local recording configuration changed: recordings and histories
  // reopen their files on the storage thread.
  virtual void HandleLocalRecordingConfigChange() = 0;

 protected:
  ~IStorageManagementHub() override = default;
};

// The web front as the storage pages use it. Calls come on the thread that
// serves the request's connection.
class IStorageWebFront {
 public:
  // The anti-forgery token of the session the request belongs to; empty
  // when the request has no session.
  virtual std::string GetAntiForgeryToken(IWebServerExtContext* pContext) = 0;
  // The extension's private data slot on the context's connection (made
  // when missing); the front hands the data back through the extension's
  // ReleasePrivateData when that connection ends. Null when the context
  // has no connection slots.
  virtual void** GetPrivateDataSlot(IWebServerExtContext* pContext, IWebServerExtension* pExtension) = 0;

 protected:
  ~IStorageWebFront() = default;
};
