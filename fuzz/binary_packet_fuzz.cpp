// Feeds arbitrary bytes to the binary packet reader, in a pool packet as the
// messaging hub does. The reader must never read outside the bytes, must
// answer one of its codes, and a packet it accepts must lie within them;
// kept (own copy) and written again from the fields it was read into, an
// accepted packet gives back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "messaging/connection/packets/BinaryPacketsPool.h"

namespace {

using Packet = SBinaryPacketFields;

bool Within(const unsigned char* p, int iLength, const unsigned char* pStart, size_t uSize) {
  if (iLength < 0) return false;
  if (iLength == 0) return true;
  return p >= pStart && p + iLength <= pStart + uSize;
}

void CallTypedReaders(const Packet& p, const unsigned char* pStart, size_t uSize) {
  SMediaPacket media;
  if (p.GetMediaPacket(media) && !Within(media.pData, media.iDataLength, pStart, uSize)) __builtin_trap();
  SPlaybackMediaPacket playback;
  if (p.GetPlaybackMediaPacket(playback)) {
    if (!Within(playback.pData, playback.iDataLength, pStart, uSize)) __builtin_trap();
    if (playback.m_iMonitorsCount > Packet::MAX_MONITORS) __builtin_trap();
    for (int i = 0; i < playback.m_iMonitorsCount; ++i) (void)playback.m_pMonitors[i];
  }
  SLocationPacket location;
  p.GetLocationPacket(location);
  SLocationPlaybackPacket locationPlayback;
  if (p.GetPlaybackLocationPacket(locationPlayback))
    for (int i = 0; i < locationPlayback.m_iMonitorsCount; ++i) (void)locationPlayback.m_pMonitors[i];
  SBatteryStatusReport battery;
  if (p.GetBatteryStatusReport(battery)) {
    char szText[32];
    battery.Report(szText, sizeof(szText));
  }
  SWifiStatusPacket wifi;
  if (p.GetWIFIStatus(wifi) &&
      !Within(reinterpret_cast<const unsigned char*>(wifi.m_pText), wifi.m_iTextLength, pStart, uSize))
    __builtin_trap();
  SMissingPacketsReport missing;
  p.GetMissingPacketsReport(missing);
  SVisualMotionSensing motion;
  p.GetVisualMotionSensing(motion);
  SRTMediaFeedbackReport feedback;
  p.GetRTMediaFeedbackReport(feedback);
  for (int i = 0; i < p.m_iSerialsCount; ++i) (void)p.GetSerial(i);
  for (int i = 0; i < p.m_iOffsetsCount; ++i) (void)p.GetOffset(i);
  (void)p.IsBlockCRCValid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 16)) return 0;
  static CBinaryPacketsPool s_pool(2);
  // An exact-size copy, so that a read past the end is caught.
  std::vector<unsigned char> vReceived(pData, pData + uSize);
  const std::vector<unsigned char> vOriginal = vReceived;
  Packet* p = s_pool.GetAvailable();
  if (!p) __builtin_trap();
  const int iCode = p->ReadItemsFromPacket(vReceived.empty() ? nullptr : vReceived.data(),
                                           static_cast<int>(uSize));
  if (iCode < 0 || iCode > 8 || (iCode == 0) != p->m_bValid) __builtin_trap();
  if (iCode == 0) {
    if (!Packet::IsAcceptedType(p->m_bptPacketType)) __builtin_trap();
    if (!Within(p->m_pPayloadPtr, p->m_iPayloadLength, vReceived.data(), uSize)) __builtin_trap();
    if (p->GetPacketHeaderSize() + p->m_iPayloadLength != static_cast<int>(uSize)) __builtin_trap();
    if (p->m_vMonitors.size() > static_cast<size_t>(Packet::MAX_MONITORS)) __builtin_trap();
    CallTypedReaders(*p, vReceived.data(), uSize);
    const bool bCrcValid = p->IsBlockCRCValid();

    // Keep it, lose the receive buffer, write it again from its fields.
    if (!p->MakeInternalBufferPacket()) __builtin_trap();
    std::fill(vReceived.begin(), vReceived.end(), 0xA5);
    vReceived.clear();
    vReceived.shrink_to_fit();
    if (!p->CreatePacketFromItems()) __builtin_trap();
    std::vector<unsigned char> vAgain(p->m_pPacketBytes, p->m_pPacketBytes + p->m_iPacketLength);
    std::vector<unsigned char> vWant = vOriginal;
    if (p->m_bptPacketType == Packet::BPT_LOCATION) vWant[5] |= Packet::LOCATION_READ_FLAG;
    const bool bFileBlock =
        p->m_bptPacketType == Packet::BPT_FILE_BLOCK || p->m_bptPacketType == Packet::BPT_DEVICE_FILE_BLOCK;
    // A file block keeps the CRC it came with, valid or not.
    if (vAgain != vWant) __builtin_trap();

    Packet check;
    if (check.ReadItemsFromPacket(vAgain.data(), static_cast<int>(vAgain.size())) != 0) __builtin_trap();
    if (bFileBlock && check.IsBlockCRCValid() != bCrcValid) __builtin_trap();
  } else {
    // Whatever was refused, the slot writes version 2 next time.
    if (!p->AllocateMissingLocationPacket(1) || p->m_pPacketBytes[4] != Packet::FORMAT_VERSION)
      __builtin_trap();
  }
  s_pool.ReturnPacket(p);
  return 0;
}
