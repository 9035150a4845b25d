// Building and sending XML log messages (see XmlLogMessage.h).
#include "core/XmlLogMessage.h"

#include <cstdint>

#include "core/FunctionState.h"
#include "core/Numbers.h"

// A null text is stored as an empty string. The root is created here and its handle kept in
// m_xnRoot, which must stay on that element because parameters are appended through it.
CXMLLogMessage::CXMLLogMessage(const wchar_t* wszText) {
  FUNC_STATE_ENTRY("XLM::XLM");
  m_xnRoot = m_xmlDocument.AddRoot(MESSAGE_ELEMENT, mu::g_wszSystemNamespaceURI);
  m_xnRoot.SetAttributeValue(TEXT_ATTRIBUTE, mu::g_wszSystemNamespaceURI, wszText ? wszText : L"");
}

// Shared first step of the parameter methods: the element joins the root with its name set, and
// the caller writes the value through the returned node. Repeated names are not merged; each call
// adds another element, in call order.
CEasyXMLNode CXMLLogMessage::AppendParameter(const wchar_t* wszName) {
  CEasyXMLNode xnParameter = m_xnRoot.AppendChild(PARAMETER_ELEMENT, mu::g_wszSystemNamespaceURI);
  xnParameter.SetAttributeValue(NAME_ATTRIBUTE, mu::g_wszSystemNamespaceURI, wszName ? wszName : L"");
  return xnParameter;
}

void CXMLLogMessage::AddParameter(const wchar_t* wszName, int iValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, iValue);
}

// An argument of type long matches no overload exactly and makes the call ambiguous, so cast it to
// this type or to int.
void CXMLLogMessage::AddParameter(const wchar_t* wszName, long long llValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, llValue);
}

void CXMLLogMessage::AddParameter(const wchar_t* wszName, double dValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, dValue);
}

void CXMLLogMessage::AddParameter(const wchar_t* wszName, bool bValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, bValue);
}

void CXMLLogMessage::AddParameter(const wchar_t* wszName, const std::wstring& wsValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, wsValue);
}

// Keeps wide literals as text: without this overload they would pick the bool one, as pointer to
// bool is a standard conversion and beats constructing a std::wstring.
void CXMLLogMessage::AddParameter(const wchar_t* wszName, const wchar_t* wszValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI,
                                             wszValue ? wszValue : L"");
}

void CXMLLogMessage::AddParameter(const wchar_t* wszName, const std::string& sValue) {
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, sValue);
}

void CXMLLogMessage::AddPointerParameter(const wchar_t* wszName, const void* pAddress) {
  // "0x" once, then every digit of the address (the C library's %p already
  // writes its own "0x", or "(nil)").
  wchar_t wszAddress[20];
  // Zero padding fixes the width: 0x1F40 gives "0x0000000000001F40", and null gives sixteen zeros.
  // That is 18 characters plus the terminator, so 20 is enough.
  mu::SWPrintF(wszAddress, 20, L"0x%016llX",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pAddress)));
  AppendParameter(wszName).SetAttributeValue(VALUE_ATTRIBUTE, mu::g_wszSystemNamespaceURI, wszAddress);
}

// The severity travels beside the document and is not written into it.
void CXMLLogMessage::Send(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity) {
  if (pLogger) pLogger->LogMessage(eSeverity, m_xmlDocument);
}

void CXMLLogMessage::SendText(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                              const wchar_t* wszText) {
  // Saves building a document that Send would drop.
  if (!pLogger) return;
  CXMLLogMessage message(wszText);
  message.Send(pLogger, eSeverity);
}

void CXMLLogMessage::SendSevereText(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                                    const wchar_t* wszText) {
  // The empty filler adds no parameters; going through SendIfWanted puts the severity test before
  // the construction, which SendText does not do.
  SendIfWanted(pLogger, eSeverity, wszText, [](CXMLLogMessage&) {});
}
