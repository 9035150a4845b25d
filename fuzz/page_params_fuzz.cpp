// Arbitrary page parameters into each built-in page: the real web front
// with the built-in pages over a real hub with one local device and one
// user, as the application wires them. The first byte picks the page (a
// GET with the bytes as its query, the stream page and file rows with
// them in the path, or a POST with them as the form), the second whether
// the user's Authorization header goes with it. Every answer must stay
// within the readers' and writers' bounds, and no page may echo a tag of
// the input: "<fz" in the answer would be markup a peer wrote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/WebPagesHub.h"
#include "distribution/DistributionServices.h"
#include "fuzz/capture_device_stub.h"
#include "fuzz/feed_connection.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/DeviceLocationMap.h"
#include "web/http/WebServices.h"
#include "web/pages/BuiltInPages.h"

namespace {

constexpr int kDevice = 7;

// A device of two cameras and a microphone whose name a peer could send:
// any page that prints it raw makes "<fz".
class CPageDevice : public CStubCaptureDevice {
 public:
  CPageDevice() : CStubCaptureDevice(kDevice) {
    m_records.m_Status.m_wsName = L"<fz \"'&>";
    m_records.m_Status.m_vVideoChannels.resize(2);
    m_records.m_Status.m_vAudioChannels.resize(1);
  }
};

// The recordings' map of the devices' latest fixes.
class CLocationsBelow : public IHubServicesFactory {
 public:
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage*) override {
    CDeviceLocationMap* pMap = new AutoDeleteThreadObjectImpl<CDeviceLocationMap>();
    pMap->AddRef();
    return pMap;
  }
};

// The hub, its web services with the pages, made once for the whole run.
struct SPagesUnit {
  SPagesUnit() : distribution(&locations), services(&distribution, &pages) {
    pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    view.Attach(pHub, &services);
    pFront = services.CreateFront(pHub);
    pHub->SetWebFront(pFront);
    pHub->RegisterCaptureDeviceHandler(&device);
    pHub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      CAccessPermissionTables::SUserPasswordEntry entry;
      entry.m_wsUserName = L"alice";
      entry.m_wsPassword = L"wonder";
      tables.m_vUserPasswordTable.push_back(entry);
    });
    SLocationPacket fix;
    fix.m_iDeviceID = kDevice;
    fix.m_iFlags = SLocationPacket::LPF_POSITION;
    fix.m_dLatitude = 47.1;
    fix.m_dLongitude = 8.5;
    (void)pHub->GetDeviceLocationMap()->SetDeviceLocation(fix);
  }
  CPageDevice device;
  CLocationsBelow locations;
  CHubWebPagesServices view;
  CBuiltInWebPages pages{&view};
  CDistributionServices distribution;
  CWebServices services;
  CMessagingProtocolManagement* pHub = nullptr;  // kept for the whole run
  CWebFront* pFront = nullptr;
};

struct SRow {
  const char* szPath;
  bool bPost;
  const char* szSuffix;  // non-null: the bytes go in the path, before it
};

const SRow kRows[] = {
    {"/userlogin", false, nullptr},         {"/userlogout", false, nullptr},
    {"/queries/transfer_progress", false, nullptr}, {"/debug/binarypacketspool", false, nullptr},
    {"/commands/ptz", false, nullptr},      {"/command/setportvalue", false, nullptr},
    {"/command/sms", false, nullptr},       {"/favicon.ico", false, nullptr},
    {"/videostreams.html", false, nullptr}, {"/user_menu", false, nullptr},
    {"/map", false, nullptr},               {"/client_streams", false, nullptr},
    {"/edit_client_stream", false, nullptr}, {"/delete_client_stream", false, nullptr},
    {"/delete_all_client_streams", false, nullptr}, {"/queries/getdevicelocations", false, nullptr},
    {"/stream/", false, ".html"},           {"/stream/rtmp/", false, ""},
    {"/Recordings/", false, ""},            {"/Downloads/", false, ""},
    {"/userlogin", true, nullptr},          {"/commands/ptz", true, nullptr},
    {"/command/setportvalue", true, nullptr}, {"/command/sms", true, nullptr},
    {"/command/record", true, nullptr},     {"/set_client_stream", true, nullptr},
};

// The bytes as request-line text: what would end the line or the target
// goes percent-encoded, so the parameters reach the page.
std::string LineSafe(const uint8_t* pData, size_t uSize) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < uSize; ++i) {
    const uint8_t c = pData[i];
    if (c <= 0x20 || c >= 0x7f) {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2 || uSize > 8192) return 0;
  static SPagesUnit* s_pUnit = new SPagesUnit();
  const SRow& row = kRows[pData[0] % (sizeof(kRows) / sizeof(kRows[0]))];
  const bool bUser = (pData[1] & 1) != 0;
  const uint8_t* pParams = pData + 2;
  const size_t uParams = uSize - 2;

  std::string sRequest;
  std::string sBody;
  if (row.bPost) {
    sBody.assign(reinterpret_cast<const char*>(pParams), uParams);
    sRequest = std::string("POST ") + row.szPath + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(sBody.size()) + "\r\n";
  } else if (row.szSuffix) {
    sRequest = std::string("GET ") + row.szPath + LineSafe(pParams, uParams) + row.szSuffix + " HTTP/1.1\r\n";
  } else {
    sRequest = std::string("GET ") + row.szPath + "?" + LineSafe(pParams, uParams) + " HTTP/1.1\r\n";
  }
  sRequest += "Host: 127.0.0.1:12654\r\n";
  if (bUser) sRequest += "Authorization: Basic YWxpY2U6d29uZGVy\r\n";  // alice:wonder
  sRequest += "\r\n" + sBody;

  CCollectConnection connection;
  CStickyPtr<CMessagingConnnectionContext> pContext(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetTCPContextParameters(s_pUnit->pHub, &connection, true, "fuzz", "127.0.0.1", 1, false, nullptr, nullptr,
                                      CF_HTTP, false);
  }
  connection.Feed(reinterpret_cast<const uint8_t*>(sRequest.data()), sRequest.size());
  for (int i = 0; i < 4 && pContext->IsInUse(); ++i) {
    CMutexProtection lock(pContext->GetConversationMutex());
    (void)pContext->Conversation();
  }
  // The login job and the challenges find their connection gone.
  (void)s_pUnit->pHub->GetScheduler()->AbortAll();
  (void)s_pUnit->pHub->GetSendingScheduler()->AbortAll();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    s_pUnit->view.ReleaseMonitor(pContext.Get());
    pContext->SetMonitorChannel(nullptr);
    pContext->Disconnect();
  }
  // As the connections set tells the registry when a connection leaves.
  s_pUnit->services.GetExtensions()->ClientDisconnected(pContext.Get());
  if (connection.m_sSent.find("<fz") != std::string::npos) __builtin_trap();
  return 0;
}
