// Feeds arbitrary bytes, as a UTF-8 message, to the capture-device status
// reader (full and minimal forms, over a fresh and over a filled record) and
// to the recorder status, and checks that whatever was read is written as
// text that reads back and settles after one round. The same bytes also go
// to the binary text codec and, as a rates-change packet, to the mirror.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaRecorderStatus.h"

namespace {

std::wstring Write(CCaptureDeviceStatus& status, bool bMinimal) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  if (!(bMinimal ? status.ToMinConfigXML(xnRoot) : status.ToXML(xnRoot))) __builtin_trap();
  std::wstring ws;
  if (!xml.GetXML(ws)) __builtin_trap();
  return ws;
}

CCaptureDeviceStatus ReadBack(std::wstring const& wsText) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  if (!xnRoot.IsValid()) __builtin_trap();
  CEasyXMLNode xnStatus = xnRoot.GetChildByName(L"vrx:CaptureDeviceStatus");
  CCaptureDeviceStatus status;
  if (!status.FromXML(xnStatus)) __builtin_trap();
  return status;
}

// Written, read into a fresh record and written again: the second and third
// texts must agree (the first may still lose leading blanks of texts).
void CheckRoundTrip(CCaptureDeviceStatus& status, bool bMinimal) {
  std::wstring wsFirst = Write(status, bMinimal);
  CCaptureDeviceStatus second = ReadBack(wsFirst);
  std::wstring wsSecond = Write(second, bMinimal);
  CCaptureDeviceStatus third = ReadBack(wsSecond);
  if (Write(third, bMinimal) != wsSecond) __builtin_trap();
}

// The element a peer's message would hand over: the root itself or its
// first status child.
CEasyXMLNode FindStatus(CEasyXMLNode xnRoot) {
  CEasyXMLNode xn = xnRoot.GetChildByName(L"vrx:CaptureDeviceStatus");
  if (!xn.IsValid()) xn = xnRoot.GetChildByName(L"vrx:CaptureDeviceStatusUpdate");
  return xn.IsValid() ? xn : xnRoot;
}

void CheckRecorder(CEasyXMLNode xnRoot) {
  CEasyXMLNode xnRecorder = xnRoot.GetChildByName(L"vrx:MediaRecorderStatus");
  if (!xnRecorder.IsValid()) xnRecorder = xnRoot;
  SMediaRecorderStatus recorder;
  recorder.SyncXML(xnRecorder, false);
  CEasyXML xml;
  CEasyXMLNode xnOut = xml.AddRoot(L"vrx:MediaRecorderStatus", mu::g_wszSystemNamespaceURI);
  if (!recorder.SyncXML(xnOut, true)) __builtin_trap();
  SMediaRecorderStatus back;
  back.SyncXML(xnOut, false);
  if (back.m_vRecordings.size() != recorder.m_vRecordings.size()) __builtin_trap();
}

void CheckBinary(uint8_t const* pData, size_t nSize) {
  std::wstring wsText;
  int iSize = nSize > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(nSize);
  int iUsed = mu::StringFromBinary(pData, iSize, wsText);
  if (iUsed < 0) return;
  if (iUsed > iSize) __builtin_trap();
  std::string sOut(static_cast<size_t>(iUsed), '\0');
  if (mu::StringToBinary(wsText, &sOut[0]) != iUsed) __builtin_trap();
  if (std::memcmp(sOut.data(), pData, static_cast<size_t>(iUsed)) != 0) __builtin_trap();
}

void CheckPacket(CCaptureDeviceStatus& status, uint8_t const* pData, size_t nSize) {
  if (nSize < 20) return;
  int aiFields[5];
  std::memcpy(aiFields, pData, sizeof(aiFields));
  SRatesChangePacketFields packet;
  packet.m_iPacketType = SRatesChangePacketFields::RATES_CHANGE_PACKET_TYPE;
  packet.m_iVideoChannelIndex = aiFields[1];
  packet.m_iMediaStreamDestination = aiFields[2];
  packet.m_iFrameRate = aiFields[3];
  packet.m_iBitrate = aiFields[4];
  status.ApplyBinaryPacket(packet);
  status.GetVideoFramesCycle();
  status.GetAudioFramesCycle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* pData, size_t nSize) {
  if (nSize > 256 * 1024) return 0;
  CheckBinary(pData, nSize);

  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<char const*>(pData), static_cast<int>(nSize));
  if (!xnRoot.IsValid()) return 0;
  CEasyXMLNode xnStatus = FindStatus(xnRoot);

  CCaptureDeviceStatus fresh;
  fresh.FromXML(xnStatus);
  CheckRoundTrip(fresh, false);
  CheckRoundTrip(fresh, true);
  CheckPacket(fresh, pData, nSize);

  // Over a record that already holds lists and values.
  CCaptureDeviceStatus filled;
  filled.m_vVideoChannels.resize(2);
  filled.m_vPtzEngines.resize(1);
  filled.m_vGeneralControlValues.push_back(L"kept?");
  filled.m_iMaxPacketDataSize = 1234;
  filled.SyncMinConfigXML(xnStatus, false);
  filled.FromXML(xnStatus);
  CheckRoundTrip(filled, false);

  CheckRecorder(xnStatus);
  return 0;
}
