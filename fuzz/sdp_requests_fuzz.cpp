// Feeds one SDP request PDU to the five records of a full start-up. The
// answer, when there is one, must be a well-framed PDU: its parameter
// length matches, an attribute answer's lists lie within it, and it ends
// with a zero continuation state.
//
// Input: the PDU as a client would send it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "control/bluetooth/SDPRecords.h"

namespace {

const BT::CBTServicesVector& Records() {
  static const BT::CBTServicesVector records = [] {
    static const unsigned char abVRX[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB, 0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0D};
    static const unsigned char abControl[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB,
                                                0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0E};
    BT::CBTServicesVector v;
    v.AddSDPService();
    (void)v.AddDeviceInformationService(BT::SBTDeviceInformation{0x0002, 0x8392, 0x8789, 0x6501});
    (void)v.AddGATTService();
    (void)v.AddRFCommService("VRX TCP", abVRX, 1);
    (void)v.AddRFCommService("Device Control", abControl, 2);
    return v;
  }();
  return records;
}

unsigned BE16(const unsigned char* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::vector<unsigned char> answer;
  // The room of a small and of the default channel.
  const int iRoom = nSize > 0 && (pData[nSize - 1] & 1) ? 37 : 0xFFFF;
  if (!Records().Answer(pData, nSize, answer, iRoom)) return 0;
  if (answer.size() < 5 || BE16(&answer[3]) != answer.size() - 5) std::abort();
  if (answer[1] != pData[1] || answer[2] != pData[2]) std::abort();
  if (answer[0] == 0x01) {
    if (answer.size() != 7) std::abort();
    return 0;
  }
  if (answer.back() != 0) std::abort();
  if (answer[0] == 0x05 || answer[0] == 0x07) {
    const size_t nBytes = BE16(&answer[5]);
    if (nBytes + 8 != answer.size() || answer[7] != 0x36 || BE16(&answer[8]) + 3 != nBytes) std::abort();
    if (iRoom != 0xFFFF && nBytes - 3 > static_cast<size_t>(iRoom)) std::abort();
  } else if (answer[0] == 0x03) {
    const unsigned n = BE16(&answer[5]);
    if (BE16(&answer[7]) != n || answer.size() != 5 + 4 + 4 * n + 1) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
