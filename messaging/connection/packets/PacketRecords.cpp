// The typed packet records and the packet fields: each record has one
// field-by-field mapping onto the fields of SBinaryPacketFields, used in both
// directions. With CToPacket it fills the fields from the record (the
// Allocate... writers), with CFromPacket the record from the fields (the
// Get... readers). The packet and the record are passed as const where the
// direction reads them, so a link used the wrong way round does not compile.
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/CaptureDeviceStatus.h"

namespace {

// Record to packet fields.
class CToPacket {
 public:
  // The cast bridges differing integer and enum types of field and record member. A signed -1
  // stored in a 32-bit unsigned field becomes 4294967295, and the same cast in CFromPacket turns
  // it back into -1, so negative values survive the round trip.
  template <class TField, class TValue>
  void operator()(TField& field, const TValue& value) const {
    field = static_cast<TField>(value);
  }
  // The payload: where it lies and how long it is.
  template <class TByte>
  void Payload(SBinaryPacketFields& packet, TByte* const& pData, const int32_t& iLength) const {
    // Stores the address only; no byte is copied here, so the buffer behind the record must still
    // exist whenever the payload pointer of the fields is read.
    packet.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(pData);
    packet.m_iPayloadLength = iLength;
  }
  // Taking the arrays by reference keeps their length in the type: sizeof gives 4 rather than the
  // size of a pointer, and an array of another length does not compile.
  void Array(uint8_t (&abyField)[4], const uint8_t (&abyValue)[4]) const {
    memcpy(abyField, abyValue, sizeof(abyField));
  }
  // The caller checked the count (0..50, a list behind a positive count).
  void Monitors(CMonitorIDsVector& vField, const int& iCount, const uint32_t* const& pIDs) const {
    // Replaces whatever list the fields held before. A count of 3 copies pIDs[0] to pIDs[2]; a
    // count of 0 leaves an empty list and does not read the pointer, which may then be null.
    vField.assign(pIDs, pIDs + iCount);
  }
};

// Packet fields to record; the record points into the packet.
class CFromPacket {
 public:
  // The field still comes first and the record member second, as in CToPacket. That fixed order is
  // what lets one Map function serve both directions; only the side that is written changes.
  template <class TField, class TValue>
  void operator()(const TField& field, TValue& value) const {
    value = static_cast<TValue>(field);
  }
  template <class TByte>
  void Payload(const SBinaryPacketFields& packet, TByte*& pData, int32_t& iLength) const {
    // TByte follows from the record's member, so the same code serves the media data and the WiFi
    // text. No terminator is added: the length set next is the only bound on what may be read.
    pData = reinterpret_cast<TByte*>(packet.m_pPayloadPtr);
    iLength = packet.m_iPayloadLength;
  }
  void Array(const uint8_t (&abyField)[4], uint8_t (&abyValue)[4]) const {
    memcpy(abyValue, abyField, sizeof(abyValue));
  }
  // Hands out the vector's own storage. The pointer goes stale as soon as m_vMonitors is assigned
  // again, grows or is destroyed, so a reader that needs the IDs longer must copy them.
  void Monitors(const CMonitorIDsVector& vField, int& iCount, const uint32_t*& pIDs) const {
    iCount = static_cast<int>(vField.size());
    // data() of an empty vector need not be null, so the empty case is made explicit. The
    // resulting pair of 0 and null is one that the Allocate methods accept again.
    pIDs = vField.empty() ? nullptr : vField.data();
  }
};

}  // namespace

// ---- Battery report text -------------------------------------------------------

int SBatteryStatusReport::Report(char* szBuffer, int iSize) const {
  // The order of the tests is the priority: a report with both the full and the charging flag
  // prints "Full", and the voltage appears only when neither is set, for example 3.7 as "3.70v".
  if (m_dwFlags & BSF_FULL) return mu::SNPrintF(szBuffer, iSize, "Full");
  if (m_dwFlags & BSF_CHARGING) return mu::SNPrintF(szBuffer, iSize, "Charging");
  if (m_dwFlags & BSF_VOLTAGE_VALID) return mu::SNPrintF(szBuffer, iSize, "%.2fv", m_dVoltage);
  // A report that carries only a valid charge also ends here, since the charge is not part of this
  // text.
  return mu::SNPrintF(szBuffer, iSize, "Unknown");
}

// ---- Media ---------------------------------------------------------------------

namespace {

// The channel type is not mapped: it follows from the packet type.
template <class TPacket, class TRecord, class TLink>
void MapMediaPacket(TPacket& packet, TRecord& record, const TLink& link) {
  // MapPlaybackMediaPacket runs this mapping too, so a field added or removed here changes both
  // the live and the playback packets, in both directions.
  link(packet.m_dwDeviceID, record.iDeviceID);
  link(packet.m_dwChannelIndex, record.iChannel);
  link(packet.m_dwPacketIndex, record.iPacketNumber);
  link(packet.m_dwFlags, record.dwFlags);
  link(packet.m_ullTimestamp, record.ullTimestamp);
  link.Payload(packet, record.pData, record.iDataLength);
}

}  // namespace

// Derives the packet type from the channel type, fills the fields and leaves the building to
// CreateTyped, whose result is returned. A channel type without a media packet type is refused
// before any record value is copied.
bool SBinaryPacketFields::AllocateMediaPacket(const SMediaPacket& packet) {
  FUNC_STATE_ENTRY("BPF::AMP");
  const EBinaryPacketType eType = MediaTypeFromChannelType(packet.eChannelType);
  if (eType == BPT_NONE) {
    // The object may still describe an earlier packet, so type and validity are both reset on
    // refusal; the remaining fields keep their old values.
    m_bptPacketType = BPT_NONE;
    m_bValid = false;
    return false;
  }
  m_eChannelType = packet.eChannelType;
  MapMediaPacket(*this, packet, CToPacket());
  return CreateTyped(eType);
}

// The reverse of AllocateMediaPacket: the channel type comes from the packet type, the rest from
// the mapping. The record's data pointer then refers to the packet's payload, so the record must
// not be used after that memory is gone.
bool SBinaryPacketFields::GetMediaPacket(SMediaPacket& packet) const {
  const ESourceChannelType eType = ChannelTypeFromMediaType(m_bptPacketType);
  if (eType == SCT_UNDEFINED) {
    // On failure only the channel type is written, which marks the record as unusable; the other
    // members keep what they held.
    packet.eChannelType = SCT_UNDEFINED;
    return false;
  }
  packet.eChannelType = eType;
  MapMediaPacket(*this, packet, CFromPacket());
  return true;
}

// ---- Playback media ------------------------------------------------------------

namespace {

// In wire order: the list and the playback values, then the media fields.
template <class TPacket, class TRecord, class TLink>
void MapPlaybackMediaPacket(TPacket& packet, TRecord& record, const TLink& link) {
  link.Monitors(packet.m_vMonitors, record.m_iMonitorsCount, record.m_pMonitors);
  link(packet.m_dwPlaybackPosition1, record.m_dwPlaybackPosition1);
  link(packet.m_dwFrameCount, record.m_dwFrameCount);
  link(packet.m_ullFileSize, record.m_ullFileSize);
  link(packet.m_dwPlaybackPosition2, record.m_dwPlaybackPosition2);
  // Works because the playback record has the media members under the same names as SMediaPacket.
  MapMediaPacket(packet, record, link);
}

}  // namespace

// Accepts just the three playback channel types; every other one leaves eType at BPT_NONE and is
// refused together with a bad monitor list.
bool SBinaryPacketFields::AllocatePlaybackMediaPacket(const SPlaybackMediaPacket& packet) {
  FUNC_STATE_ENTRY("BPF::APMP");
  EBinaryPacketType eType = BPT_NONE;
  if (packet.eChannelType == SCT_PLAYBACK_VIDEO) eType = BPT_PLAYBACK_VIDEO;
  if (packet.eChannelType == SCT_PLAYBACK_AUDIO) eType = BPT_PLAYBACK_AUDIO;
  if (packet.eChannelType == SCT_END_OF_STREAM) eType = BPT_PLAYBACK_END_OF_STREAM;
  // Monitors forms the range pIDs to pIDs + iCount without a check of its own, so the count must
  // be proved here: -1 would put the end before the start. A null list is fine with a count of 0
  // but not with a count of 1 or more.
  if (eType == BPT_NONE || packet.m_iMonitorsCount < 0 ||
      packet.m_iMonitorsCount > MAX_MONITORS ||
      (packet.m_iMonitorsCount > 0 && !packet.m_pMonitors)) {
    m_bptPacketType = BPT_NONE;
    m_bValid = false;
    return false;
  }
  m_eChannelType = packet.eChannelType;
  MapPlaybackMediaPacket(*this, packet, CToPacket());
  return CreateTyped(eType);
}

// Translates the three playback packet types back to channel types. For any other type it returns
// before the record is touched. On success both the monitor list and the data pointer refer to
// memory of the packet.
bool SBinaryPacketFields::GetPlaybackMediaPacket(SPlaybackMediaPacket& packet) const {
  ESourceChannelType eType = SCT_UNDEFINED;
  if (m_bptPacketType == BPT_PLAYBACK_VIDEO) eType = SCT_PLAYBACK_VIDEO;
  if (m_bptPacketType == BPT_PLAYBACK_AUDIO) eType = SCT_PLAYBACK_AUDIO;
  if (m_bptPacketType == BPT_PLAYBACK_END_OF_STREAM) eType = SCT_END_OF_STREAM;
  if (eType == SCT_UNDEFINED) return false;
  packet.eChannelType = eType;
  MapPlaybackMediaPacket(*this, packet, CFromPacket());
  return true;
}

// ---- Locations -----------------------------------------------------------------

namespace {

// Shared by the plain and the playback location. The history index of the record has no packet
// field, so it is left out here and set by the readers.
template <class TPacket, class TRecord, class TLink>
void MapLocationPacket(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwDeviceID, record.m_iDeviceID);
  link(packet.m_dwFlags, record.m_iFlags);
  link(packet.m_dwSatellitesCount, record.m_iSatellitesCount);
  link(packet.m_dwGlobalTime, record.m_uGlobalTime);
  link(packet.m_dLatitude, record.m_dLatitude);
  link(packet.m_dLongitude, record.m_dLongitude);
  link(packet.m_dHeight, record.m_dHeight);
  link(packet.m_ullTimestamp, record.m_ullTimeStamp);
}

}  // namespace

bool SBinaryPacketFields::AllocateLocationPacket(const SLocationPacket& location) {
  FUNC_STATE_ENTRY("BPF::ALP");
  // Must run before the type is chosen, because the tests below read m_dwFlags, which this mapping
  // has just filled from the record.
  MapLocationPacket(*this, location, CToPacket());
  EBinaryPacketType eType = BPT_LOCATION;
  // The 0x10 bit wins over the others: flags 0x12 give the type with global time although 0x02 is
  // set as well, flags 0x04 give the type with timestamp, and flags 0x01 stay with the plain
  // location.
  if (m_dwFlags & 0x10)
    eType = BPT_LOCATION_WITH_GLOBAL_TIME;
  else if (m_dwFlags & 0x06)
    eType = BPT_LOCATION_WITH_TIMESTAMP;
  return CreateTyped(eType);
}

// The record is filled before the type is tested, so it is overwritten even when the result is
// false; a caller has to look at the result before using the values.
bool SBinaryPacketFields::GetLocationPacket(SLocationPacket& location) const {
  MapLocationPacket(*this, location, CFromPacket());
  // Overwrites any index left in a reused record, since the packet supplies none.
  location.m_iHistoryIndex = -1;
  // A playback location passes as well, because its location part uses the same fields. Its
  // monitor list and playback values are not returned here; GetPlaybackLocationPacket delivers
  // those.
  return m_bptPacketType == BPT_LOCATION || m_bptPacketType == BPT_LOCATION_WITH_TIMESTAMP ||
         m_bptPacketType == BPT_LOCATION_WITH_GLOBAL_TIME ||
         m_bptPacketType == BPT_LOCATION_PLAYBACK;
}

// ---- Location playback ---------------------------------------------------------

namespace {

// In wire order: the list, the location, then the playback values.
template <class TPacket, class TRecord, class TLink>
void MapLocationPlaybackPacket(TPacket& packet, TRecord& record, const TLink& link) {
  link.Monitors(packet.m_vMonitors, record.m_iMonitorsCount, record.m_pMonitors);
  MapLocationPacket(packet, record, link);
  link(packet.m_dwPlaybackPosition2, record.m_dwPlaybackPosition2);
  link(packet.m_dwChannelIndex, record.m_dwChannelIndex);
  link(packet.m_byPlaybackKind, record.m_byPlaybackKind);
}

}  // namespace

bool SBinaryPacketFields::AllocateLocationPlaybackPacket(const SLocationPlaybackPacket& location) {
  FUNC_STATE_ENTRY("BPF::ALPP");
  // The same rule as for playback media: 0 to MAX_MONITORS, with a list behind a positive count.
  // It is checked before the mapping, so a refusal copies nothing from the record.
  if (location.m_iMonitorsCount < 0 || location.m_iMonitorsCount > MAX_MONITORS ||
      (location.m_iMonitorsCount > 0 && !location.m_pMonitors)) {
    m_bValid = false;
    return false;
  }
  MapLocationPlaybackPacket(*this, location, CToPacket());
  // One type whatever the flags say; the choice by 0x10 and 0x06 applies to AllocateLocationPacket
  // alone.
  return CreateTyped(BPT_LOCATION_PLAYBACK);
}

// Stricter than GetLocationPacket: only the playback type is accepted, and the record stays
// untouched otherwise. The monitor list it returns points into the packet.
bool SBinaryPacketFields::GetPlaybackLocationPacket(SLocationPlaybackPacket& location) const {
  if (m_bptPacketType != BPT_LOCATION_PLAYBACK) return false;
  MapLocationPlaybackPacket(*this, location, CFromPacket());
  location.m_iHistoryIndex = -1;
  return true;
}

// ---- Battery -------------------------------------------------------------------

namespace {

// Voltage and charge are copied whether or not they hold a measurement. The flags travel with
// them, and a reader must test the matching valid bit before using either number.
template <class TPacket, class TRecord, class TLink>
void MapBatteryStatusReport(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwDeviceID, record.m_dwDeviceID);
  link(packet.m_dwFlags, record.m_dwFlags);
  link(packet.m_dBatteryVoltage, record.m_dVoltage);
  link(packet.m_dBatteryCharge, record.m_dCharge);
  link(packet.m_dwBatteryValue, record.m_dwBatteryValue);
}

}  // namespace

// The report comes in by non-const reference but is only read: CToPacket takes each record value
// as const.
bool SBinaryPacketFields::AllocateBatteryStatusPacket(SBatteryStatusReport& report) {
  FUNC_STATE_ENTRY("BPF::ABSP");
  MapBatteryStatusReport(*this, report, CToPacket());
  return CreateTyped(BPT_BATTERY_STATUS);
}

bool SBinaryPacketFields::GetBatteryStatusReport(SBatteryStatusReport& report) const {
  if (m_bptPacketType != BPT_BATTERY_STATUS) return false;
  MapBatteryStatusReport(*this, report, CFromPacket());
  return true;
}

// ---- WiFi ----------------------------------------------------------------------

namespace {

template <class TPacket, class TRecord, class TLink>
void MapWifiStatus(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwDeviceID, record.m_dwDeviceID);
  link(packet.m_dwFlags, record.m_dwFlags);
  link(packet.m_dwWifiValue, record.m_dwWifiValue);
  // Four raw bytes, copied in the order they stand, without any conversion of byte order.
  link.Array(packet.m_abyWifiBytes, record.m_abyWifiBytes);
  // The text uses the payload fields that media data uses, so one packet object can hold one or
  // the other, not both.
  link.Payload(packet, record.m_pText, record.m_iTextLength);
}

}  // namespace

bool SBinaryPacketFields::AllocateWIFIStatusPacket(const SWifiStatusPacket& status) {
  FUNC_STATE_ENTRY("BPF::AWSP");
  MapWifiStatus(*this, status, CToPacket());
  return CreateTyped(BPT_WIFI_STATUS);
}

// The text pointer in the filled status refers to the packet's payload and is bounded by
// m_iTextLength alone.
bool SBinaryPacketFields::GetWIFIStatus(SWifiStatusPacket& status) const {
  if (m_bptPacketType != BPT_WIFI_STATUS) return false;
  MapWifiStatus(*this, status, CFromPacket());
  return true;
}

// ---- Missing packets -----------------------------------------------------------

namespace {

template <class TPacket, class TRecord, class TLink>
void MapMissingPacketsReport(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwDeviceID, record.m_dwDeviceID);
  // Mapped as a field here, unlike in the media packets: the single type BPT_MISSING_PACKETS says
  // nothing about which channel type the report concerns.
  link(packet.m_eChannelType, record.m_eChannelType);
  link(packet.m_dwChannelIndex, record.m_dwChannelIndex);
  // The first missing index travels in the field that media packets use for their packet number.
  link(packet.m_dwPacketIndex, record.m_dwFirstMissingIndex);
  link(packet.m_dwMissingCount, record.m_dwMissingCount);
}

}  // namespace

bool SBinaryPacketFields::AllocateMissingPacketsMessage(const SMissingPacketsReport& report) {
  FUNC_STATE_ENTRY("BPF::AMPM");
  MapMissingPacketsReport(*this, report, CToPacket());
  return CreateTyped(BPT_MISSING_PACKETS);
}

bool SBinaryPacketFields::GetMissingPacketsReport(SMissingPacketsReport& report) const {
  if (m_bptPacketType != BPT_MISSING_PACKETS) return false;
  MapMissingPacketsReport(*this, report, CFromPacket());
  return true;
}

// ---- Visual motion sensing -----------------------------------------------------

namespace {

template <class TPacket, class TRecord, class TLink>
void MapVisualMotionSensing(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwDeviceID, record.m_dwDeviceID);
  link(packet.m_dwChannelIndex, record.m_dwChannelIndex);
  link(packet.m_dwMotionValue, record.m_dwMotionValue);
}

}  // namespace

bool SBinaryPacketFields::AllocateVisualMotionSensingPacket(const SVisualMotionSensing& report) {
  FUNC_STATE_ENTRY("BPF::AVMSP");
  // The mapping carries no valid mark, and the reader sets it to 1 for each packet of this type. A
  // report that is not valid must therefore stop here, or it would arrive as a valid one.
  if (!report.m_iValid) return false;
  MapVisualMotionSensing(*this, report, CToPacket());
  return CreateTyped(BPT_VISUAL_MOTION_SENSING);
}

bool SBinaryPacketFields::GetVisualMotionSensing(SVisualMotionSensing& report) const {
  if (m_bptPacketType != BPT_VISUAL_MOTION_SENSING) return false;
  MapVisualMotionSensing(*this, report, CFromPacket());
  // Restores the mark that is implied by the packet's existence, the counterpart of the test in
  // the writer.
  report.m_iValid = 1;
  return true;
}

// ---- Real-time media feedback --------------------------------------------------

namespace {

// The signed 32-bit counters go through the packet's counter fields by cast, while the two times
// and the byte count have 64-bit members in the record. m_dwMissingCount is also used by the
// missing packets report, so its meaning depends on the packet type.
template <class TPacket, class TRecord, class TLink>
void MapRTMediaFeedbackReport(TPacket& packet, TRecord& record, const TLink& link) {
  link(packet.m_dwFlags, record.m_dwFlags);
  link(packet.m_dwArrivedCount, record.m_iArrived);
  link(packet.m_dwMissingCount, record.m_iMissing);
  link(packet.m_dwFourthCounter, record.m_iFourthCounter);
  link(packet.m_llFirstTime, record.m_llFirstTime);
  link(packet.m_llLastTime, record.m_llLastTime);
  link(packet.m_llDataBytes, record.m_llData);
}

}  // namespace

bool SBinaryPacketFields::AllocateRTMediaFeedbackPacket(const SRTMediaFeedbackReport& report) {
  FUNC_STATE_ENTRY("BPF::ARTMFP");
  MapRTMediaFeedbackReport(*this, report, CToPacket());
  return CreateTyped(BPT_RT_MEDIA_FEEDBACK);
}

bool SBinaryPacketFields::GetRTMediaFeedbackReport(SRTMediaFeedbackReport& report) const {
  if (m_bptPacketType != BPT_RT_MEDIA_FEEDBACK) return false;
  MapRTMediaFeedbackReport(*this, report, CFromPacket());
  return true;
}

// ---- Rates change --------------------------------------------------------------

namespace {

// The fields of a video encoder parameters update (type 34) that the
// status of a device takes.
template <class TPacket, class TRecord, class TLink>
void MapRatesChange(TPacket& packet, TRecord& record, const TLink& link) {
  // The type is copied as a value too; after the test in GetRatesChangePacket it can only be that
  // of a video encoder parameters update.
  link(packet.m_bptPacketType, record.m_iPacketType);
  link(packet.m_dwChannelIndex, record.m_iVideoChannelIndex);
  link(packet.m_eDestination, record.m_iMediaStreamDestination);
  link(packet.m_dwFrameRate, record.m_iFrameRate);
  link(packet.m_dwBitrate, record.m_iBitrate);
}

}  // namespace

// Takes a few fields out of a larger packet, so only the reading direction is used.
// CCaptureDeviceChannel::ApplyRatesChange passes such a record on to the device's status.
bool SBinaryPacketFields::GetRatesChangePacket(SRatesChangePacketFields& fields) const {
  if (m_bptPacketType != BPT_VIDEO_ENCODER_PARAMETERS) return false;
  MapRatesChange(*this, fields, CFromPacket());
  return true;
}
