// The unit's SDP service records and the answers to the three SDP
// requests (Service Search, Service Attribute, Service Search Attribute),
// worked out from the records alone: a request PDU in, an answer PDU out.
//
// SDP integers are big-endian. Every answer fits in one response: no
// continuation state is produced, and a request carrying one is refused.
// Parsing never reads past the bytes received; a PDU shorter than its
// header announces is answered with "invalid PDU size".
//
// Not locked: CBTSDPServer guards its records (see SDPServer.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace BT {

// An SDP UUID: its data element header (0x19, 0x1A or 0x1C) and value.
struct SBTUUID {
  unsigned char bType = 0x19;
  uint32_t dwValue = 0;           // 16 and 32 bits
  unsigned char abValue[16] = {};  // 128 bits, most significant byte first

  static SBTUUID Short(uint16_t wValue);
  static SBTUUID Long(const unsigned char abValue[16]);
  // The 128-bit form (16- and 32-bit values inside the Base UUID).
  void ToFull(unsigned char abFull[16]) const;
  bool Matches(const SBTUUID& other) const;
  // "0x%04X", "0x%08X" or "0x" and 32 hex digits.
  std::string Text() const;
};

// The unit's device identity (vendor ID source, vendor ID, product ID,
// version) as the device identification record shows it.
struct SBTDeviceInformation {
  uint16_t wVendorIDSource = 0;
  uint16_t wVendorID = 0;
  uint16_t wProductID = 0;
  uint16_t wVersion = 0;
};

enum class EBTServiceKind : int { SDP = 1, RFComm = 2, GATT = 4 };

struct SBTService {
  EBTServiceKind eKind = EBTServiceKind::RFComm;
  uint32_t dwHandle = 0;
  int iChannel = -1;
  std::string sName;
  SBTUUID uuidClass;
  // Only the device identification record has it.
  bool bDeviceInformation = false;
  SBTDeviceInformation info;
};

// SDP error codes the server answers with.
enum class ESDPError : uint16_t {
  None = 0,
  InvalidHandle = 2,
  InvalidSyntax = 3,
  InvalidPDUSize = 4,
  InvalidContinuation = 5,
  InsufficientResources = 6,
};

class CBTServicesVector {
 public:
  static constexpr uint32_t kFirstHandle = 0x10000;

  void AddSDPService();
  uint32_t AddRFCommService(const char* szName, const unsigned char abUUID[16], int iChannel);
  uint32_t AddDeviceInformationService(const SBTDeviceInformation& info);
  uint32_t AddGATTService();

  int GetCount() const { return static_cast<int>(m_vServices.size()); }
  // Null when out of range or absent.
  const SBTService* GetServiceByIndex(int iIndex) const;
  const SBTService* GetServiceByHandle(uint32_t dwHandle) const;
  int FindServiceByHandle(uint32_t dwHandle) const;
  // The indices of the first iMaximum records matching every UUID.
  std::vector<int> FindServices(const std::vector<SBTUUID>& vPattern, int iMaximum) const;

  // Answers one request PDU (header included). False when the request gets
  // no answer (an unknown PDU ID); otherwise the answer PDU, an error PDU
  // included, is in answer. iRoomLimit bounds the attribute bytes of an
  // answer (the channel's MTU less the answer's own bytes).
  bool Answer(const unsigned char* pPDU, size_t nLength, std::vector<unsigned char>& answer, int iRoomLimit = 0xFFFF) const;

 private:
  uint32_t NextHandle() { return ++m_dwLastHandle; }
  std::vector<SBTService> m_vServices;
  uint32_t m_dwLastHandle = kFirstHandle;
};

// One entry of an attribute ID list: one ID or an inclusive range.
struct SAttributeRequestEntry {
  enum EKind { Single = 1, Range = 2 } eKind = Single;
  uint16_t wLow = 0;
  uint16_t wHigh = 0;
};

// The record's attributes of the entries, in order, into at most iRoom
// bytes; appended to out. The bytes written.
int WriteAttributes(const std::vector<SAttributeRequestEntry>& vEntries, int iRoom, const SBTService& service,
                    std::vector<unsigned char>& out);

}  // namespace BT
