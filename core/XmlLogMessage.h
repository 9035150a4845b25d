// XML log messages: a small document describing one diagnostic event, its
// text and any number of named parameters, optionally followed by whole
// records in their XML form:
//
//   <vrx:Message xmlns:vrx="..." vrx:Text="Connection lost">
//     <vrx:Parameter vrx:Name="Host" vrx:Value="10.0.0.1"/>
//     ...records appended through m_xnRoot...
//   </vrx:Message>
//
// Build a message only after its severity reached the logger's lowest
// accepted severity; SendIfWanted does both:
//
//   CXMLLogMessage::SendIfWanted(pLogger, eSeverity, L"Connection lost",
//                                [&](CXMLLogMessage& msg) { msg.AddParameter(L"Host", wsHost); });
//
// Loggers that write text render a message with
// CLogRecorder::CollectTextMessage (core/LogRecorder.h), which masks secret
// values (core/SecretMask.h).
#pragma once

#include <string>

#include "core/MultipleLoggers.h"
#include "core/XmlDocument.h"

class CXMLLogMessage {
 public:
  // The names of the document, also for the loggers that read it.
  static constexpr wchar_t MESSAGE_ELEMENT[] = L"vrx:Message";
  static constexpr wchar_t TEXT_ATTRIBUTE[] = L"vrx:Text";
  static constexpr wchar_t PARAMETER_ELEMENT[] = L"vrx:Parameter";
  static constexpr wchar_t NAME_ATTRIBUTE[] = L"vrx:Name";
  static constexpr wchar_t VALUE_ATTRIBUTE[] = L"vrx:Value";

  // The document with the root "vrx:Message" and its text.
  explicit CXMLLogMessage(const wchar_t* wszText);

  // Appends a "vrx:Parameter" with the name and the value's text as the
  // document API writes that type.
  void AddParameter(const wchar_t* wszName, int iValue);
  void AddParameter(const wchar_t* wszName, long long llValue);
  void AddParameter(const wchar_t* wszName, double dValue);
  void AddParameter(const wchar_t* wszName, bool bValue);
  void AddParameter(const wchar_t* wszName, const std::wstring& wsValue);
  void AddParameter(const wchar_t* wszName, const wchar_t* wszValue);
  // UTF-8 text.
  void AddParameter(const wchar_t* wszName, const std::string& sValue);
  // The address as "0x" and 16 upper-case hexadecimal digits.
  void AddPointerParameter(const wchar_t* wszName, const void* pAddress);

  // To the logger's XML LogMessage, with no severity test; nothing for null.
  void Send(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity);
  // A message holding only the text.
  static void SendText(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity, const wchar_t* wszText);
  // SendText when the logger is set and accepts the severity; nothing is
  // built otherwise.
  static void SendSevereText(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                             const wchar_t* wszText);
  // Only when the logger is set and accepts the severity: builds a message
  // with the text, lets fnFill add its parameters and records, and sends it
  // with that severity. Nothing is built otherwise.
  template <class TFill>
  static void SendIfWanted(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                           const wchar_t* wszText, TFill&& fnFill) {
    if (!mu::IsLoggerAccepting(pLogger, eSeverity)) return;
    CXMLLogMessage message(wszText);
    fnFill(message);
    message.Send(pLogger, eSeverity);
  }

  CEasyXML m_xmlDocument;
  CEasyXMLNode m_xnRoot;  // the "vrx:Message" element

 private:
  CEasyXMLNode AppendParameter(const wchar_t* wszName);
};
