// The event record: the table of the 84 event types (name, alarm, the
// attributes each type carries) and the one routine that writes and reads
// an event.
#include "records/CaptureDeviceEvent.h"

#include "core/FunctionState.h"

namespace {

// The values an event type carries besides its type, device and comment.
enum EAttribute : unsigned char {
  // Zero on purpose: the slots a row leaves out of its list are zero-initialised, so a short list
  // ends itself and {} means no attributes at all. Giving A_END another value would break every
  // row with fewer than three entries.
  A_END = 0,
  A_INDEX,
  A_VALUE,
  A_VALUE_REAL,  // the real value, in "vrx:Value"
  A_NAME,
};

// One row per event type. Both directions of SyncXML follow the same row, so a change to its
// attribute list changes what is written and what is read together.
struct SEventTypeRow {
  // Serves both as the text GetEventTypeText returns and as the vrx:Type value in the XML. Reading
  // compares it exactly, so changing even the case of a name makes documents written with the old
  // spelling unrecognisable.
  wchar_t const* wszName;
  bool bAlarm;
  // A row that used all three slots would have no A_END; the loop in SyncXML therefore also stops
  // at index 3. Enlarging the array means changing that bound too.
  EAttribute aAttributes[3];  // in writing order, ended by A_END
};

// Must equal the number of rows. Too small a count does not compile, but too large a one leaves
// rows with a null name, which the name search in SyncXML would then compare against.
const int EVENT_TYPE_COUNT = 84;

// Row i describes type i + 1.
const SEventTypeRow g_aEventTypes[EVENT_TYPE_COUNT] = {
    {L"Active Location Existence", false, {A_VALUE}},  // 1
    {L"Audio Bitrate Change", false, {A_INDEX, A_VALUE}},  // 2
    {L"Audio Channel Enabled", false, {A_INDEX, A_VALUE}},  // 3
    {L"Audio Channel Name Change", false, {A_INDEX, A_NAME}},  // 4
    {L"Audio Channel Open", false, {A_INDEX, A_VALUE}},  // 5
    {L"Audio Channel Restart", false, {A_INDEX}},  // 6
    {L"Audio Sample Rate Change", false, {A_INDEX, A_VALUE}},  // 7
    {L"Audio Encoded Sample Rate Change", false, {A_INDEX, A_VALUE}},  // 8
    {L"Audio Number of Channels Change", false, {A_INDEX, A_VALUE}},  // 9
    {L"Audio to Video Channel Attachment", false, {A_INDEX, A_VALUE}},  // 10
    {L"Audio Default Channel Change", false, {A_INDEX}},  // 11
    {L"Audio Out Bitrate Change", false, {A_INDEX, A_VALUE}},  // 12
    {L"Audio Out Channel Enabled", false, {A_INDEX, A_VALUE}},  // 13
    {L"Audio Out Channel Name Change", false, {A_INDEX, A_NAME}},  // 14
    {L"Audio Out Channel Open", false, {A_INDEX, A_VALUE}},  // 15
    {L"Audio Out Channel Restart", false, {A_INDEX}},  // 16
    {L"Audio Out Sample Rate Change", false, {A_INDEX, A_VALUE}},  // 17
    {L"Audio Out Number of Channels Change", false, {A_INDEX, A_VALUE}},  // 18
    {L"Audio Out Default Channel Change", false, {A_INDEX}},  // 19
    {L"Minimal Partial Battery Power Change", false, {A_VALUE_REAL}},  // 20
    {L"Minimal Partial Battery Power Disabled", false, {}},  // 21
    {L"Battery power too low", true, {A_VALUE_REAL}},  // 22
    {L"Connection Technology Change", false, {A_NAME}},  // 23
    {L"Connection Provider Name", false, {A_NAME}},  // 24
    {L"Device Connected", true, {}},  // 25
    {L"Device Disconnected", true, {}},  // 26
    {L"Device Oversleep", true, {}},  // 27
    {L"Device Rename", false, {A_NAME}},  // 28
    {L"Device Time Set", false, {A_NAME}},  // 29
    {L"Device Storage Functional State", true, {A_NAME}},  // 30
    {L"Distance Trigger Disabled", false, {}},  // 31
    {L"Distance Trigger Active", true, {A_VALUE}},  // 32
    {L"Global time support", false, {A_VALUE}},  // 33
    {L"Input Port Rename", false, {A_INDEX, A_NAME}},  // 34
    {L"Input Port Value Set", true, {A_INDEX, A_VALUE}},  // 35
    {L"Input Port Wakeup", true, {}},  // 36
    {L"Machine Restart", false, {}},  // 37
    {L"Media Output Stream Removed", false, {A_INDEX}},  // 38
    {L"Media Output Streams Removed", false, {}},  // 39
    {L"Max Packet Data Size Change", false, {A_VALUE}},  // 40
    {L"Minimal Temperature Change", false, {A_NAME, A_VALUE}},  // 41
    {L"Minimal Temperature Removed", false, {A_NAME}},  // 42
    {L"Maximal Temperature Change", false, {A_NAME, A_VALUE}},  // 43
    {L"Maximal Temperature Removed", false, {A_NAME}},  // 44
    {L"Temperature Too Low", true, {A_NAME, A_VALUE}},  // 45
    {L"Temperature Too High", true, {A_NAME, A_VALUE}},  // 46
    {L"Phone Text Message Change", false, {A_NAME}},  // 47
    {L"Phone Text Sending Enable", false, {A_VALUE}},  // 48
    {L"Phone Text Sending Possible", false, {A_VALUE}},  // 49
    {L"Public Text Message", false, {A_NAME}},  // 50
    {L"Serial port enable", false, {A_INDEX, A_VALUE}},  // 51
    {L"Serial port open", false, {A_INDEX, A_VALUE}},  // 52
    {L"Serial port name change", false, {A_INDEX, A_NAME}},  // 53
    {L"Serial port baud rate change", false, {A_INDEX, A_VALUE}},  // 54
    {L"Text phone minimal time", false, {A_VALUE}},  // 55
    {L"Text phone on contact alarm", false, {A_VALUE}},  // 56
    {L"Text phone on motion detection", false, {A_VALUE}},  // 57
    {L"Text phone on location event", false, {A_VALUE}},  // 58
    {L"Text phone on low battery", false, {A_VALUE}},  // 59
    {L"Text phone on bad temperature", false, {A_VALUE}},  // 60
    {L"Text phone on storage event", false, {A_VALUE}},  // 61
    {L"Recordable Storage Existence", false, {A_VALUE}},  // 62
    {L"Restart Period Change", false, {A_VALUE}},  // 63
    {L"Target Phone Text Entry Removed", false, {A_INDEX}},  // 64
    {L"Video Channel Enabled", false, {A_INDEX, A_VALUE}},  // 65
    {L"Video Channel Name Change", false, {A_INDEX, A_NAME}},  // 66
    {L"Video Channel Open", false, {A_INDEX, A_VALUE}},  // 67
    {L"Video Channel Restart", false, {A_INDEX}},  // 68
    {L"Video Bitrate Change", false, {A_INDEX, A_VALUE}},  // 69
    {L"Video Framerate Change", false, {A_INDEX, A_VALUE}},  // 70
    {L"Video Image Size Change", false, {A_INDEX, A_VALUE}},  // 71
    {L"Video Signal State", false, {A_INDEX, A_NAME}},  // 72
    {L"Video Frame Rotation Change", false, {A_INDEX, A_VALUE}},  // 73
    {L"Visual Motion Detected", true, {A_INDEX, A_VALUE}},  // 74
    {L"Visual Motion Detection Enabled", false, {A_INDEX, A_VALUE}},  // 75
    {L"Video Default Channel Change", false, {A_INDEX}},  // 76
    {L"VMD Spacial Threshold Change", false, {A_INDEX, A_VALUE}},  // 77
    {L"VMD Light Threshold Change", false, {A_INDEX, A_VALUE}},  // 78
    {L"Output Port Rename", false, {A_INDEX, A_NAME}},  // 79
    {L"Output Port Value Set", false, {A_INDEX, A_VALUE}},  // 80
    {L"ECG Heart Rate", false, {A_VALUE}},  // 81
    {L"Zone Entry", true, {A_INDEX}},  // 82
    {L"Zone Exit", true, {A_INDEX}},  // 83
    {L"User Event", false, {A_NAME}},  // 84
};

// Shared by ToXML and the two attribute-text methods, whose temporary root takes the same name and
// namespace.
const wchar_t EVENT_ELEMENT[] = L"vrx:CaptureDeviceEvent";

// Types count from 1 and rows from 0: type 1 gives row 0, type 84 gives row 83, while 0, 85 and
// negative numbers give null. The result points into the static table, so nobody frees it.
SEventTypeRow const* FindEventType(int iType) {
  if (iType < 1 || iType > EVENT_TYPE_COUNT) return nullptr;
  return &g_aEventTypes[iType - 1];
}

}  // namespace

// Assigns a newly constructed record, so the default values are kept in one place and a member
// added later is reset without a change here.
void SCaptureDeviceEvent::Reset() { *this = SCaptureDeviceEvent(); }

// Null for a type without a row, so the caller must check before using the text as a string.
wchar_t const* SCaptureDeviceEvent::GetEventTypeText() const {
  SEventTypeRow const* pRow = FindEventType(m_eType);
  return pRow ? pRow->wszName : nullptr;
}

// Takes a plain number, so it can be asked without a record; a number outside the table is no
// alarm.
bool SCaptureDeviceEvent::IsAlarm(int iEventType) {
  SEventTypeRow const* pRow = FindEventType(iEventType);
  return pRow && pRow->bAlarm;
}

// Does not consult the table: a number that names no event type also gives true.
bool SCaptureDeviceEvent::IsOnlineDeviceRequired(int iEventType) { return iEventType != EVT_DEVICE_OVERSLEEP; }

// The comment and the real value take no part, so two events of type 22 that differ only in
// battery power compare equal.
bool SCaptureDeviceEvent::operator==(SCaptureDeviceEvent const& other) const {
  return m_eType == other.m_eType && m_iDeviceID == other.m_iDeviceID && m_iIndex == other.m_iIndex &&
         m_iValue == other.m_iValue && m_wsName == other.m_wsName;
}

// The type is handled first because it selects the row that decides which further attributes are
// written or read. True means only that the element was valid, not that its type was recognised.
bool SCaptureDeviceEvent::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("SCDE::SX");
  FUNC_STATE_PARAM(bWrite);
  if (!xnNode.IsValid()) return false;
  if (bWrite) {
    wchar_t const* wszName = GetEventTypeText();
    // A type without a row writes no vrx:Type; the device ID and any comment still follow.
    if (wszName) xnNode.SetAttributeValue(L"vrx:Type", mu::g_wszSystemNamespaceURI, wszName);
  } else {
    std::wstring wsType;
    // A missing or unknown name leaves m_eType as it was, and the attributes below are then read
    // by that earlier type.
    if (xnNode.GetAttributeValue(L"vrx:Type", wsType)) {
      for (int i = 0; i < EVENT_TYPE_COUNT; ++i) {
        if (wsType == g_aEventTypes[i].wszName) {
          // Reverses the lookup of FindEventType: "Device Rename" is found at i = 27 and becomes
          // type 28.
          m_eType = static_cast<EEventType>(i + 1);
          break;
        }
      }
    }
  }
  mu::SyncXMLAttribute(xnNode, L"vrx:DeviceID", m_iDeviceID, bWrite);
  // Looked up only now, since reading may just have changed m_eType. Type 41, for example, then
  // handles vrx:Name followed by vrx:Value.
  SEventTypeRow const* pRow = FindEventType(m_eType);
  for (int i = 0; pRow && i < 3 && pRow->aAttributes[i] != A_END; ++i) {
    switch (pRow->aAttributes[i]) {
      case A_INDEX: mu::SyncXMLAttribute(xnNode, L"vrx:Index", m_iIndex, bWrite); break;
      case A_VALUE: mu::SyncXMLAttribute(xnNode, L"vrx:Value", m_iValue, bWrite); break;
      // Uses the same attribute name as A_VALUE but another member, so a row may list only one of
      // the two.
      case A_VALUE_REAL: mu::SyncXMLAttribute(xnNode, L"vrx:Value", m_dValue, bWrite); break;
      case A_NAME: mu::SyncXMLAttribute(xnNode, L"vrx:Name", m_wsName, bWrite); break;
      case A_END: break;
    }
  }
  // An empty comment is not written, while reading asks for the attribute whatever the member
  // holds.
  if (!bWrite || !m_wsComment.empty()) mu::SyncXMLAttribute(xnNode, L"vrx:Comment", m_wsComment, bWrite);
  return true;
}

bool SCaptureDeviceEvent::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SCDE::TX");
  // Checked before the child is appended, so a refused event leaves no empty element in the
  // parent.
  if (m_eType == EVT_NONE) return false;
  CEasyXMLNode xnEvent = xnParent.AppendChild(EVENT_ELEMENT, mu::g_wszSystemNamespaceURI);
  return SyncXML(xnEvent, true);
}

// Does not reset first: members that the type read does not carry keep their earlier values, so a
// reused record needs Reset before this call.
bool SCaptureDeviceEvent::FromXML(CEasyXMLNode& xnNode) { return SyncXML(xnNode, false); }

// The attributes are written to the root of a temporary document and taken from there as text.
// Unlike ToXML, this does not refuse EVT_NONE.
bool SCaptureDeviceEvent::ToAttributesText(std::wstring& wsText) {
  FUNC_STATE_ENTRY("SCDE::TAT");
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(EVENT_ELEMENT, mu::g_wszSystemNamespaceURI);
  SyncXML(xnRoot, true);
  return xnRoot.GetAttributesTextWithoutNS(wsText);
}

bool SCaptureDeviceEvent::FromAttributesText(std::wstring const& wsText) {
  FUNC_STATE_ENTRY("SCDE::FAT");
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(EVENT_ELEMENT, mu::g_wszSystemNamespaceURI);
  bool bLoaded = xnRoot.SetAttributesFromText(wsText);
  // Runs whatever SetAttributesFromText returned, so a false result does not promise an unchanged
  // record.
  SyncXML(xnRoot, false);
  return bLoaded;
}

SCaptureDeviceEvent::SCaptureDeviceEvent() noexcept = default;
SCaptureDeviceEvent::SCaptureDeviceEvent(SCaptureDeviceEvent const&) = default;
SCaptureDeviceEvent::SCaptureDeviceEvent(SCaptureDeviceEvent&&) noexcept = default;
SCaptureDeviceEvent& SCaptureDeviceEvent::operator=(SCaptureDeviceEvent const&) = default;
// Reset assigns from a temporary and so ends up here.
SCaptureDeviceEvent& SCaptureDeviceEvent::operator=(SCaptureDeviceEvent&&) noexcept = default;
SCaptureDeviceEvent::~SCaptureDeviceEvent() = default;
