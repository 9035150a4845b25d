// The event record: the table of the 84 event types checked row by row
// against the system's own list, the attributes each type carries, and the
// one-line attributes text of the events log.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "records/CaptureDeviceEvent.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using EVT = SCaptureDeviceEvent;

// The prefixed name serves twice: EventDoc builds the element with it, and ReadInto is given it to
// name the element to read.
const wchar_t kEvent[] = L"vrx:CaptureDeviceEvent";

// A document holding one empty event element with the given attributes.
std::wstring EventDoc(std::wstring const& wsAttributes) { return Doc(L"<" + (kEvent + wsAttributes) + L"/>"); }

// Sets every field whatever the type, so a writer that puts out an attribute the type does not
// carry is caught. The integer 42 and the real 2.5 differ because both can go out under vrx:Value,
// and the text then shows which was taken. The name holds quotes, angle brackets, an ampersand and
// a non-ASCII letter, which puts the escaping to work.
EVT Filled(int iType) {
  EVT ev;
  ev.m_eType = static_cast<EVT::EEventType>(iType);
  ev.m_iDeviceID = 12;
  ev.m_iIndex = 3;
  ev.m_iValue = 42;
  ev.m_dValue = 2.5;
  ev.m_wsName = L"Front \"cam\" <1> & \u00e9";
  ev.m_wsComment = L"note";
  return ev;
}

// One row per type number. The attribute list is searched as plain text, so the order of its words
// does not matter but their spelling does: a misspelt word reads as an attribute that must be
// absent.
struct SExpectedType {
  int iType;
  wchar_t const* wszName;
  bool bAlarm;
  std::string sAttributes;  // besides Type, DeviceID and Comment
};

// The event types as the system lists them.
const SExpectedType g_aExpectedTypes[] = {
    {1, L"Active Location Existence", false, "Value"},
    {2, L"Audio Bitrate Change", false, "Index, Value"},
    {3, L"Audio Channel Enabled", false, "Index, Value"},
    {4, L"Audio Channel Name Change", false, "Index, Name"},
    {5, L"Audio Channel Open", false, "Index, Value"},
    {6, L"Audio Channel Restart", false, "Index"},
    {7, L"Audio Sample Rate Change", false, "Index, Value"},
    {8, L"Audio Encoded Sample Rate Change", false, "Index, Value"},
    {9, L"Audio Number of Channels Change", false, "Index, Value"},
    {10, L"Audio to Video Channel Attachment", false, "Index, Value"},
    {11, L"Audio Default Channel Change", false, "Index"},
    {12, L"Audio Out Bitrate Change", false, "Index, Value"},
    {13, L"Audio Out Channel Enabled", false, "Index, Value"},
    {14, L"Audio Out Channel Name Change", false, "Index, Name"},
    {15, L"Audio Out Channel Open", false, "Index, Value"},
    {16, L"Audio Out Channel Restart", false, "Index"},
    {17, L"Audio Out Sample Rate Change", false, "Index, Value"},
    {18, L"Audio Out Number of Channels Change", false, "Index, Value"},
    {19, L"Audio Out Default Channel Change", false, "Index"},
    {20, L"Minimal Partial Battery Power Change", false, "Value (real)"},
    {21, L"Minimal Partial Battery Power Disabled", false, ""},
    {22, L"Battery power too low", true, "Value (real)"},
    {23, L"Connection Technology Change", false, "Name"},
    {24, L"Connection Provider Name", false, "Name"},
    {25, L"Device Connected", true, ""},
    {26, L"Device Disconnected", true, ""},
    {27, L"Device Oversleep", true, ""},
    {28, L"Device Rename", false, "Name"},
    {29, L"Device Time Set", false, "Name"},
    {30, L"Device Storage Functional State", true, "Name"},
    {31, L"Distance Trigger Disabled", false, ""},
    {32, L"Distance Trigger Active", true, "Value"},
    {33, L"Global time support", false, "Value"},
    {34, L"Input Port Rename", false, "Index, Name"},
    {35, L"Input Port Value Set", true, "Index, Value"},
    {36, L"Input Port Wakeup", true, ""},
    {37, L"Machine Restart", false, ""},
    {38, L"Media Output Stream Removed", false, "Index"},
    {39, L"Media Output Streams Removed", false, ""},
    {40, L"Max Packet Data Size Change", false, "Value"},
    {41, L"Minimal Temperature Change", false, "Name, Value"},
    {42, L"Minimal Temperature Removed", false, "Name"},
    {43, L"Maximal Temperature Change", false, "Name, Value"},
    {44, L"Maximal Temperature Removed", false, "Name"},
    {45, L"Temperature Too Low", true, "Name, Value"},
    {46, L"Temperature Too High", true, "Name, Value"},
    {47, L"Phone Text Message Change", false, "Name"},
    {48, L"Phone Text Sending Enable", false, "Value"},
    {49, L"Phone Text Sending Possible", false, "Value"},
    {50, L"Public Text Message", false, "Name"},
    {51, L"Serial port enable", false, "Index, Value"},
    {52, L"Serial port open", false, "Index, Value"},
    {53, L"Serial port name change", false, "Index, Name"},
    {54, L"Serial port baud rate change", false, "Index, Value"},
    {55, L"Text phone minimal time", false, "Value"},
    {56, L"Text phone on contact alarm", false, "Value"},
    {57, L"Text phone on motion detection", false, "Value"},
    {58, L"Text phone on location event", false, "Value"},
    {59, L"Text phone on low battery", false, "Value"},
    {60, L"Text phone on bad temperature", false, "Value"},
    {61, L"Text phone on storage event", false, "Value"},
    {62, L"Recordable Storage Existence", false, "Value"},
    {63, L"Restart Period Change", false, "Value"},
    {64, L"Target Phone Text Entry Removed", false, "Index"},
    {65, L"Video Channel Enabled", false, "Index, Value"},
    {66, L"Video Channel Name Change", false, "Index, Name"},
    {67, L"Video Channel Open", false, "Index, Value"},
    {68, L"Video Channel Restart", false, "Index"},
    {69, L"Video Bitrate Change", false, "Index, Value"},
    {70, L"Video Framerate Change", false, "Index, Value"},
    {71, L"Video Image Size Change", false, "Index, Value"},
    {72, L"Video Signal State", false, "Index, Name"},
    {73, L"Video Frame Rotation Change", false, "Index, Value"},
    {74, L"Visual Motion Detected", true, "Index, Value"},
    {75, L"Visual Motion Detection Enabled", false, "Index, Value"},
    {76, L"Video Default Channel Change", false, "Index"},
    {77, L"VMD Spacial Threshold Change", false, "Index, Value"},
    {78, L"VMD Light Threshold Change", false, "Index, Value"},
    {79, L"Output Port Rename", false, "Index, Name"},
    {80, L"Output Port Value Set", false, "Index, Value"},
    {81, L"ECG Heart Rate", false, "Value"},
    {82, L"Zone Entry", true, "Index"},
    {83, L"Zone Exit", true, "Index"},
    {84, L"User Event", false, "Name"},
};

}  // namespace

// Takes each row through the name lookup, the alarm flag, writing as an element and as a line, and
// reading both back. Numbers outside the table follow at the end.
TEST(CaptureDeviceEvent, EveryTypeHasItsNameAlarmAndAttributes) {
  ASSERT_EQ(sizeof(g_aExpectedTypes) / sizeof(g_aExpectedTypes[0]), 84u);
  std::set<std::wstring> setNames;
  // Gathers one event of each type under a single root, so the lint after the loop runs once over
  // all of them.
  CEasyXML all;
  CEasyXMLNode xnAll = NewRoot(all);
  for (SExpectedType const& row : g_aExpectedTypes) {
    SCOPED_TRACE(row.iType);
    EVT ev = Filled(row.iType);
    // ASSERT, because the next line builds a string from the pointer, which is undefined for null.
    // A failure leaves the whole test, not just this row.
    ASSERT_NE(ev.GetEventTypeText(), nullptr);
    EXPECT_EQ(std::wstring(ev.GetEventTypeText()), row.wszName);
    setNames.insert(row.wszName);
    EXPECT_EQ(EVT::IsAlarm(row.iType), row.bAlarm);
    // Type 27, "Device Oversleep", is the one row that does not need the device online.
    EXPECT_EQ(EVT::IsOnlineDeviceRequired(row.iType), row.iType != 27);

    // A new document for each row, so the lookup by name finds this row's event and the text taken
    // from it below holds nothing else.
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    ASSERT_TRUE(ev.ToXML(xnRoot));
    CEasyXMLNode xnEvent = xnRoot.GetChildByName(L"vrx:CaptureDeviceEvent");
    EXPECT_FALSE(xnEvent.GetFirstChild().IsValid());
    std::wstring wsValue;
    EXPECT_TRUE(xnEvent.GetAttributeValue(L"vrx:Type", wsValue));
    EXPECT_EQ(wsValue, row.wszName);
    EXPECT_TRUE(xnEvent.GetAttributeValue(L"vrx:DeviceID", wsValue));
    EXPECT_EQ(wsValue, L"12");
    EXPECT_TRUE(xnEvent.GetAttributeValue(L"vrx:Comment", wsValue));
    EXPECT_EQ(wsValue, L"note");
    bool bIndex = row.sAttributes.find("Index") != std::string::npos;
    // Types 20 and 22 carry a real value. Their text "Value (real)" also contains "Value", so
    // bValue is true for them too, and bReal just picks the expected number: 2.5 from m_dValue or
    // 42 from m_iValue.
    bool bReal = row.sAttributes.find("Value (real)") != std::string::npos;
    bool bValue = row.sAttributes.find("Value") != std::string::npos;
    bool bName = row.sAttributes.find("Name") != std::string::npos;
    // Comparing the result with the expected flag fails on a missing attribute and on a surplus
    // one. For type 6, whose row says "Index", vrx:Index must read 3 while vrx:Value and vrx:Name
    // must be absent, although Filled set both fields.
    EXPECT_EQ(xnEvent.GetAttributeValue(L"vrx:Index", wsValue), bIndex);
    if (bIndex) {
      EXPECT_EQ(wsValue, L"3");
    }
    EXPECT_EQ(xnEvent.GetAttributeValue(L"vrx:Value", wsValue), bValue);
    if (bValue) {
      EXPECT_EQ(wsValue, bReal ? L"2.5" : L"42");
    }
    EXPECT_EQ(xnEvent.GetAttributeValue(L"vrx:Name", wsValue), bName);
    if (bName) {
      EXPECT_EQ(wsValue, L"Front \"cam\" <1> & \u00e9");
    }

    // Round trip through a fresh record, both as element and as text.
    std::wstring wsFirst = DocText(xml);
    EVT back;
    back.FromXML(xnEvent);
    EXPECT_EQ(Written(back), wsFirst);
    std::wstring wsLine;
    EXPECT_TRUE(ev.ToAttributesText(wsLine));
    EVT fromLine;
    EXPECT_TRUE(fromLine.FromAttributesText(wsLine));
    // Compared with back, not ev: ev still holds fields its type does not carry, such as 42 in
    // m_iValue for type 6, where both read records have the default. Equality skips the comment
    // and the real value, so the next two checks cover those.
    EXPECT_TRUE(fromLine == back);
    EXPECT_EQ(fromLine.m_wsComment, ev.m_wsComment);
    EXPECT_EQ(fromLine.m_dValue, bReal ? 2.5 : 0.0);
    EXPECT_EQ(Written(fromLine), wsFirst);
    ev.ToXML(xnAll);
  }
  // The type is written and read back by its name, so two types sharing one could not be told
  // apart.
  EXPECT_EQ(setNames.size(), 84u);
  EXPECT_EQ(XmlLint(all), 0);

  // 0 and 85 sit directly outside the range 1 to 84; the others lie further off. An unknown number
  // has a null name and is no alarm, yet counts as needing the device online.
  for (int iType : {0, -1, 85, 1000, INT_MIN}) {
    EVT ev;
    ev.m_eType = static_cast<EVT::EEventType>(iType);
    EXPECT_EQ(ev.GetEventTypeText(), nullptr) << iType;
    EXPECT_FALSE(EVT::IsAlarm(iType)) << iType;
    EXPECT_TRUE(EVT::IsOnlineDeviceRequired(iType)) << iType;
  }
}

TEST(CaptureDeviceEvent, DefaultsResetAndEquality) {
  EVT ev = Filled(74);
  ev.Reset();
  EVT fresh;
  // The reset record and a new one pass the same checks, so Reset and the constructor cannot drift
  // apart. The index is the odd one out: its default is -1, since 0 is a valid index.
  for (EVT* p : {&ev, &fresh}) {
    EXPECT_EQ(p->m_eType, 0);
    EXPECT_EQ(p->m_iDeviceID, 0);
    EXPECT_EQ(p->m_iIndex, -1);
    EXPECT_EQ(p->m_iValue, 0);
    EXPECT_EQ(p->m_dValue, 0.0);
    EXPECT_TRUE(p->m_wsName.empty() && p->m_wsComment.empty());
    EXPECT_EQ(p->GetXMLMessageType(), 2);
    // Starts as null so that the check after the call shows the slot was not pointed at anything
    // when the size is 0.
    void** ppSlot = nullptr;
    EXPECT_EQ(p->GetExtraBinaryData(&ppSlot), 0);
    EXPECT_EQ(ppSlot, nullptr);
  }
  EVT a = Filled(35);
  EVT b = a;
  // The comment and the real value take no part in equality: changing both leaves the records
  // equal.
  b.m_wsComment = L"other";
  b.m_dValue = -1.0;
  EXPECT_TRUE(a == b);
  // Each pass changes one compared field on a new copy, so a field dropped from the comparison
  // fails under its own number. Both operators are asked, as they could disagree.
  for (int iField = 0; iField < 5; ++iField) {
    EVT c = a;
    switch (iField) {
      case 0: c.m_eType = EVT::EVT_INPUT_PORT_RENAME; break;
      case 1: c.m_iDeviceID = 13; break;
      case 2: c.m_iIndex = 4; break;
      case 3: c.m_iValue = 43; break;
      case 4: c.m_wsName = L"x"; break;
    }
    EXPECT_FALSE(a == c) << iField;
    EXPECT_TRUE(a != c) << iField;
  }
}

TEST(CaptureDeviceEvent, AttributesTextOfTheEventsLog) {
  EVT ev;
  ev.m_eType = EVT::EVT_VIDEO_CHANNEL_OPEN;
  ev.m_iDeviceID = 12;
  ev.m_iIndex = 0;
  ev.m_iValue = 1;
  // The text is appended to what the string already holds, here a time stamp, and each attribute
  // brings its own leading space. That is why the string is cleared before the later calls.
  std::wstring wsLine = L"2024/01/02 03:04:05";
  EXPECT_TRUE(ev.ToAttributesText(wsLine));
  // The attributes come out sorted by name. Index 0 is written like any other number, and the
  // empty comment is left out.
  EXPECT_EQ(wsLine, L"2024/01/02 03:04:05 vrx:DeviceID=\"12\" vrx:Index=\"0\" vrx:Type=\"Video Channel Open\" vrx:Value=\"1\"");

  ev.m_wsComment = L"a<b & \"c\"";
  wsLine.clear();
  ev.ToAttributesText(wsLine);
  EXPECT_EQ(wsLine, L" vrx:Comment=\"a&lt;b &amp; &quot;c&quot;\" vrx:DeviceID=\"12\" vrx:Index=\"0\""
                    L" vrx:Type=\"Video Channel Open\" vrx:Value=\"1\"");
  EVT back;
  EXPECT_TRUE(back.FromAttributesText(wsLine));
  // Checked apart from the equality below, which would not notice a lost comment.
  EXPECT_EQ(back.m_wsComment, ev.m_wsComment);
  EXPECT_TRUE(back == ev);

  // Type 0 writes no element but its line still carries the device.
  EVT none;
  none.m_iDeviceID = 5;
  EXPECT_EQ(Written(none, TOXML_ANY),
            std::wstring(L"<vrx:Message xmlns:vrx=\"") + mu::g_wszSystemNamespaceURI + L"\"/>");
  wsLine.clear();
  none.ToAttributesText(wsLine);
  // Neither the index default of -1 nor the zero value shows up, because type 0 carries no
  // attributes of its own.
  EXPECT_EQ(wsLine, L" vrx:DeviceID=\"5\"");
  none.m_wsComment = L"c";
  wsLine.clear();
  none.ToAttributesText(wsLine);
  EXPECT_EQ(wsLine, L" vrx:Comment=\"c\" vrx:DeviceID=\"5\"");

  // A broken line: the attributes before the bad spot are taken.
  EVT partial = Filled(35);
  // The index value lacks its closing quote. The device before it has already become 77 when the
  // call returns false, so false does not mean an unchanged record; the index stays 3, and the
  // type stays because the line names none.
  EXPECT_FALSE(partial.FromAttributesText(L" vrx:DeviceID=\"77\" vrx:Index=\"9"));
  EXPECT_EQ(partial.m_iDeviceID, 77);
  EXPECT_EQ(partial.m_iIndex, 3);
  EXPECT_EQ(partial.m_eType, EVT::EVT_INPUT_PORT_VALUE_SET);
}

TEST(CaptureDeviceEvent, ReadingLeavesWhatTheElementDoesNotName) {
  EVT ev = Filled(35);
  // The type keeps its old value 35, which carries a value, so "7" still lands in m_iValue.
  ReadInto(ev, EventDoc(L" vrx:Type=\"input port value set\" vrx:Value=\"7\""), kEvent);
  EXPECT_EQ(ev.m_eType, EVT::EVT_INPUT_PORT_VALUE_SET);  // letter case differs: not a name
  EXPECT_EQ(ev.m_iValue, 7);
  EXPECT_EQ(ev.m_iIndex, 3);
  EXPECT_EQ(ev.m_iDeviceID, 12);
  EXPECT_EQ(ev.m_wsComment, L"note");
  EXPECT_EQ(ev.m_wsName, L"Front \"cam\" <1> & \u00e9");

  // The real value of "Battery power too low" lives in "vrx:Value".
  ReadInto(ev, EventDoc(L" vrx:Type=\"Battery power too low\" vrx:Value=\"3.25\" vrx:Index=\"8\" vrx:Comment=\"\""),
           kEvent);
  // The new type decides where the rest goes. For type 22 "3.25" is read into m_dValue and
  // m_iValue keeps the 7 of the previous read. The index 8 is passed over because this type
  // carries none. An empty comment attribute clears the text, whereas a missing one left "note" in
  // place above.
  EXPECT_EQ(ev.m_eType, EVT::EVT_BATTERY_POWER_TOO_LOW);
  EXPECT_EQ(ev.m_dValue, 3.25);
  EXPECT_EQ(ev.m_iValue, 7);
  EXPECT_EQ(ev.m_iIndex, 3);
  EXPECT_EQ(ev.m_wsComment, L"");

  // An empty comment is not written.
  EVT connected;
  connected.m_eType = EVT::EVT_DEVICE_CONNECTED;
  connected.m_iDeviceID = 4;
  EXPECT_EQ(Written(connected), std::wstring(L"<vrx:Message xmlns:vrx=\"") + mu::g_wszSystemNamespaceURI +
                                    L"\"><vrx:CaptureDeviceEvent vrx:DeviceID=\"4\" vrx:Type=\"Device Connected\"/>"
                                    L"</vrx:Message>");

  // Numbers from a peer are clamped, never wrapped.
  EVT big;
  // The document names no type, so it is set here to one that carries an index and a value. Both
  // long numbers fall outside the int range and stop at its ends; "x" gives 0, not the default -1.
  big.m_eType = EVT::EVT_VIDEO_BITRATE_CHANGE;
  ReadInto(big, EventDoc(L" vrx:DeviceID=\"-99999999999\" vrx:Index=\"x\" vrx:Value=\"99999999999\""), kEvent);
  EXPECT_EQ(big.m_iDeviceID, INT_MIN);
  EXPECT_EQ(big.m_iIndex, 0);
  EXPECT_EQ(big.m_iValue, INT_MAX);
}
