// First forms of the web command contexts and the recordings extension:
// nothing is written, kept or answered until they are built.
#include "device/behaviour/WebCommandContexts.h"

int CDeviceCommandWebServerExtContext::Write(const void*, int) { return 0; }
bool CDeviceCommandWebServerExtContext::MatchesCommand(const SCaptureDeviceCommand&) const {
  return false;
}

CWebContextUploadAgents::~CWebContextUploadAgents() = default;
void CWebContextUploadAgents::Set(CDeviceCommandWebServerExtContext*, IUploadAgent*) {}
IUploadAgent* CWebContextUploadAgents::Find(const SCaptureDeviceCommand&) { return nullptr; }

bool CLocalRecordingsWebExtension::Get(IWebServerExtContext*, const char*, bool) { return false; }
