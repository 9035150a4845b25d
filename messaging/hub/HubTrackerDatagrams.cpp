// Tracker datagrams: the text reports of small GPS trackers ("imei:...;")
// that the hub's datagram listeners receive besides binary packets. A
// tracker the server administration knows as a guest device becomes a
// remote capture device behind a datagram session of its own, and its
// position an ordinary location packet.

#include <cstring>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

// ---- Reading ---------------------------------------------------------------------------------

namespace {

// Bounds both the comma array and the scan that fills it. Field 10, the last one used, ends at the
// eleventh comma (index 10), so reading fields beyond 11 means raising this value.
constexpr int COMMAS_READ = 12;
// The minutes of a coordinate are read from at most this many characters.
constexpr int MAX_MINUTES_CHARACTERS = 19;

// A view into the caller's text: nothing is copied and there is no terminating zero, so each read
// must be bounded by iLength and the text must outlive the view.
struct SField {
  const char* p = nullptr;
  int iLength = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits taken as a number; false unless all iCount are digits.
bool ReadDigits(const char* p, int iCount, int& iValue) {
  // On failure iValue keeps the digits read so far, so callers must look at the result first.
  // There is no overflow check; the calls here ask for two or three digits.
  iValue = 0;
  for (int i = 0; i < iCount; ++i) {
    if (!IsDigit(p[i])) return false;
    iValue = iValue * 10 + (p[i] - '0');
  }
  return true;
}

// Minutes as digits with an optional fraction ("07.2000"); none reads as 0.
bool ReadMinutes(const char* p, int iLength, double& dMinutes) {
  dMinutes = 0;
  if (iLength > MAX_MINUTES_CHARACTERS) return false;
  // Zero means that no point has been seen yet; after the point it is the weight of the last
  // fraction digit. "07.2000" gives 7 before the point, then the scale drops to 0.1 and 2 * 0.1
  // makes 7.2.
  double dScale = 0;
  int iDigits = 0;
  for (int i = 0; i < iLength; ++i) {
    if (p[i] == '.') {
      // A nonzero scale here means a second point, which makes the number malformed.
      if (dScale != 0) return false;
      dScale = 1;
      continue;
    }
    if (!IsDigit(p[i])) return false;
    ++iDigits;
    if (dScale == 0) {
      dMinutes = dMinutes * 10 + (p[i] - '0');
    } else {
      dScale /= 10;
      dMinutes += (p[i] - '0') * dScale;
    }
  }
  // An empty text passes as 0 minutes, but a lone "." has no digit and fails.
  return iLength == 0 || iDigits > 0;
}

// Degrees (iDegreeDigits digits) and minutes; false when malformed or
// beyond the limit.
bool ReadCoordinate(const SField& field, int iDegreeDigits, double dLimit, double& dDegrees) {
  int iDegrees = 0;
  double dMinutes = 0;
  // The length test comes first so that ReadDigits stays inside the field. With two degree digits,
  // "2232.7600" splits into 22 and 32.76.
  if (field.iLength < iDegreeDigits || !ReadDigits(field.p, iDegreeDigits, iDegrees) ||
      !ReadMinutes(field.p + iDegreeDigits, field.iLength - iDegreeDigits, dMinutes) ||
      dMinutes >= 60)
    return false;
  // 22 degrees and 32.76 minutes become 22 + 0.546 = 22.546. The limit itself is accepted, and
  // dDegrees is written even when the limit test then fails.
  dDegrees = iDegrees + dMinutes / 60.0;
  return dDegrees <= dLimit;
}

}  // namespace

void STrackerPacketFields::Reset() {
  m_iValid = 0;
  m_sIMEI.clear();
  m_dwFlags = 0;
  m_iTimeOfDay = 0;
  m_dLatitude = 0;
  m_dLongitude = 0;
  m_dSpare = 0;
}

// The entry that sets m_iValid: calling ReadItemsFromCobanFormat directly leaves it 0, even on
// success. Valid means that the tracker's ID was read; time and position have flags of their own.
bool STrackerPacketFields::ReadItemsFromPacket(const void* pData, int iLength) {
  Reset();
  const bool bRead = pData && ReadItemsFromCobanFormat(static_cast<const char*>(pData), iLength);
  m_iValid = bRead ? 1 : 0;
  return bRead;
}

bool STrackerPacketFields::ReadItemsFromCobanFormat(const char* szText, int iLength) {
  FUNC_STATE_ENTRY("TPF::RCF");
  Reset();
  static const char szPrefix[] = "imei:";
  const int iPrefix = static_cast<int>(sizeof szPrefix) - 1;
  // The length test must precede the others: it keeps memcmp and the index iLength - 1 within the
  // text.
  if (!szText || iLength < 7 || std::memcmp(szText, szPrefix, iPrefix) != 0 ||
      szText[iLength - 1] != ';')
    return false;
  // The fields lie between "imei:" and the closing ";".
  const int iEnd = iLength - 1;
  // Only the first iCommas entries are ever set, so the count has to be checked before an entry is
  // used.
  int aiCommas[COMMAS_READ];
  int iCommas = 0;
  for (int i = iPrefix; i < iEnd && iCommas < COMMAS_READ; ++i)
    if (szText[i] == ',') aiCommas[iCommas++] = i;
  // The ID must be closed by a comma and not be empty: "imei:123;" and "imei:,...;" are both
  // refused.
  if (iCommas == 0 || aiCommas[0] == iPrefix) return false;
  m_sIMEI.assign(szText + iPrefix, static_cast<size_t>(aiCommas[0] - iPrefix));

  // Field k runs from after comma k - 1 to comma k; only fields closed by
  // a comma are read.
  auto field = [&](int k) {
    // Needs 1 <= k < iCommas. In "imei:1,a,b;" the commas are at 6 and 8, so field 1 starts at 7
    // and has length 1.
    SField f;
    const int iStart = aiCommas[k - 1] + 1;
    f.p = szText + iStart;
    f.iLength = aiCommas[k] - iStart;
    return f;
  };
  // Field 10 needs eleven commas. A shorter report still succeeds with the ID alone and no flags
  // set, which is enough for the hub to register the device's channel.
  if (iCommas < 11) return true;
  const SField fix = field(4);
  if (fix.iLength < 1 || fix.p[0] != 'F') return true;

  const SField time = field(5);
  int iHours = 0, iMinutes = 0, iSeconds = 0;
  // "081530" gives 8 * 3600 + 15 * 60 + 30 = 29730 seconds; characters after the sixth are
  // ignored. An unreadable time only leaves its flag unset, and the position is still tried.
  if (time.iLength >= 6 && ReadDigits(time.p, 2, iHours) && ReadDigits(time.p + 2, 2, iMinutes) &&
      ReadDigits(time.p + 4, 2, iSeconds)) {
    m_iTimeOfDay = iHours * 3600 + iMinutes * 60 + iSeconds;
    m_dwFlags |= TPF_TIME_OF_DAY;
  }

  const SField latitude = field(7);
  const SField north = field(8);
  const SField longitude = field(9);
  const SField east = field(10);
  // The hemisphere fields must hold exactly one character before their first one is read below.
  if (latitude.iLength < 2 || north.iLength != 1 || longitude.iLength < 3 || east.iLength != 1)
    return true;
  const char cNorth = north.p[0];
  const char cEast = east.p[0];
  // Hemisphere letters other than these make the position unreadable.
  if (!std::strchr("NnSs", cNorth) || !std::strchr("EeWw", cEast)) return true;
  // Both coordinates are read into locals first, so a bad longitude can't leave a latitude behind
  // in the members.
  double dLatitude = 0, dLongitude = 0;
  if (!ReadCoordinate(latitude, 2, 90.0, dLatitude) ||
      !ReadCoordinate(longitude, 3, 180.0, dLongitude))
    return true;
  m_dLatitude = (cNorth == 'S' || cNorth == 's') ? -dLatitude : dLatitude;
  m_dLongitude = (cEast == 'W' || cEast == 'w') ? -dLongitude : dLongitude;
  // Set last, once both coordinates are stored. Readers must test this flag, because 0/0 is also
  // what Reset leaves.
  m_dwFlags |= TPF_POSITION;
  return true;
}

// ---- The hub's handling ----------------------------------------------------------------------

void CMessagingProtocolManagement::SetGuestDeviceInformation(IHasGuestDeviceInformation* pInformation) {
  // Declared outside the lock's scope so that the old object's reference is given up after the
  // mutex is released; its teardown then can't run under m_mtxTrackers.
  CStickyPtr<IHasGuestDeviceInformation> pOld;
  {
    CMutexProtection lock(m_mtxTrackers);
    pOld = m_pGuestInformation;
    m_pGuestInformation.Reset(pInformation);
  }
}

CStickyPtr<IHasGuestDeviceInformation> CMessagingProtocolManagement::GetGuestDeviceInformation() {
  // The returned copy is made before the lock is released, so the caller's reference stays good
  // when another thread replaces the object.
  CMutexProtection lock(m_mtxTrackers);
  return m_pGuestInformation;
}

std::string CMessagingProtocolManagement::GetLastUnregisteredTrackerID() {
  CMutexProtection lock(m_mtxTrackers);
  return m_sLastUnregisteredTrackerID;
}

void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress,
                                                       int iSenderPort,
                                                       CMessagingConnnectionContext* pContext,
                                                       const STrackerPacketFields& fields) {
  FUNC_STATE_ENTRY("MPM::HTP");
  // A caller that passes a context must already hold its conversation mutex; with a null context a
  // session is opened further down.
  if (pContext) pContext->GetConversationMutex().AssertHeld();
  if (!m_pConnections || !m_pCaptureDeviceChannels) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  const std::string sSender = szSenderAddress ? szSenderAddress : "";
  CStickyPtr<IHasGuestDeviceInformation> pGuests;
  {
    // The lock covers just the copying of the pointer; the registry is called without it, on a
    // reference of our own.
    CMutexProtection lock(m_mtxTrackers);
    pGuests = m_pGuestInformation;
  }
  if (!pGuests) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Tracker packet but missing information retriever",
                                 [&](CXMLLogMessage& log) { log.AddParameter(L"IMEI", fields.m_sIMEI); });
    // Without a registry every tracker is unregistered: the administration
    // offers the last one for registering.
    CMutexProtection lock(m_mtxTrackers);
    m_sLastUnregisteredTrackerID = fields.m_sIMEI;
    return;
  }
  // Lives to the end of the function because pGuest is used again when a new channel copies its
  // records.
  CStickyScope guestScope;
  IHasCaptureDeviceInformation* pGuest =
      pGuests->GetGuestDeviceInformation(fields.m_sIMEI.c_str(), guestScope);
  if (!pGuest) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Tracker packet for unknown device",
                                 [&](CXMLLogMessage& log) { log.AddParameter(L"IMEI", fields.m_sIMEI); });
    CMutexProtection lock(m_mtxTrackers);
    m_sLastUnregisteredTrackerID = fields.m_sIMEI;
    return;
  }
  // One copy supplies both the ID checked here and the configuration given to a new channel, so
  // the two agree.
  const CCaptureDeviceConfiguration config = pGuest->CopyDeviceConfig();
  const int iDeviceID = config.m_iDeviceID;
  if (iDeviceID < 1) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Invalid device identifier",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Device ID", iDeviceID);
                                   log.AddParameter(L"IMEI", fields.m_sIMEI);
                                 });
    return;
  }
  // An ID that a local handler already serves is dropped before any session or remote channel is
  // made for it.
  if (m_pCaptureDeviceHandlers && m_pCaptureDeviceHandlers->HasDevice(iDeviceID)) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Handling config for a local device", [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Device ID", iDeviceID);
                                 });
    return;
  }

  // The tracker's datagram session: a tracker only sends, so it gets no sender.
  CStickyPtr<CMessagingConnnectionContext> pTrackerContext(pContext);
  if (!pTrackerContext) {
    pTrackerContext = OpenDatagramSession(pReceiver, pProvider, sSender.c_str(), iSenderPort,
                                          CF_TRACKER_UDP, L"Tracker Packet Session",
                                          L"Tracker Packet Session Beginning", false, nullptr);
    if (!pTrackerContext) return;
  }

  {
    CStickyScope deviceScope;
    CCaptureDeviceChannel* pKnown = m_pCaptureDeviceChannels->FindChannel(iDeviceID, deviceScope);
    if (pKnown) {
      // Later datagrams of the same session find their context already attached; the test keeps it
      // from being added again.
      if (!pKnown->IsDeviceContext(pTrackerContext.Get()))
        pKnown->AddConnectionContext(pTrackerContext.Get());
    } else {
      CStickyPtr<CCaptureDeviceChannel> pNew(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
      // The channel is filled completely before AcceptNewCaptureDeviceChannel hands it to the
      // registry, where FindChannel on other threads may reach it.
      pNew->AddConnectionContext(pTrackerContext.Get());
      pNew->SetConfiguration(config);
      pNew->CopyRecordsFrom(*pGuest);
      pNew->SetLogger(pLogger.Get());
      pNew->SetEarthTime(m_pEarthTime.Get());
      bool bNewContext = true;
      bool bNewDevice = true;
      // Monitors are told only when the channel was accepted and the registry left bNewDevice set.
      if (m_pCaptureDeviceChannels->AcceptNewCaptureDeviceChannel(
              pNew.Get(), pTrackerContext.Get(), bNewContext, bNewDevice) &&
          bNewDevice && m_pMonitorChannels)
        (void)m_pMonitorChannels->SendCompleteDeviceToMonitors(pNew.Get());
    }
  }

  // Session and channel are set up by now, so a report without a position still makes the device
  // known; it just sends no location.
  if (!(fields.m_dwFlags & STrackerPacketFields::TPF_POSITION)) return;
  SLocationPacket location;
  location.m_iDeviceID = iDeviceID;
  location.m_dLatitude = fields.m_dLatitude;
  location.m_dLongitude = fields.m_dLongitude;
  location.m_iFlags = SLocationPacket::LPF_POSITION;
  if (fields.m_dwFlags & STrackerPacketFields::TPF_TIME_OF_DAY) {
    location.m_uGlobalTime = static_cast<unsigned int>(fields.m_iTimeOfDay);
    location.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
  }
  SBinaryPacketFields* pPacket = AllocateBinaryPacket(SBinaryPacketFields::BPT_LOCATION);
  if (!pPacket) return;
  if (!pPacket->AllocateLocationPacket(location)) {
    // The packet came from AllocateBinaryPacket, so it has to be given back on this early exit.
    ReturnPacket(pPacket);
    return;
  }
  // The status must be set before the packet is handed to distribution.
  pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_ONCE;
  (void)DistributeDeviceLocation(location, pPacket, false);
}
