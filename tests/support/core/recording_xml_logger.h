// An XML logger of the tests that keeps each message as its text, severity
// and parameters (name and value texts), whatever its severity; the lowest
// severity it reports is the one it was given. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/MultipleLoggers.h"
#include "core/XmlDocument.h"

namespace vrxtest {

struct SLoggedMessage {
  int iSeverity;
  std::string sText;
  std::vector<std::pair<std::string, std::string>> vParameters;

  // The value of the first parameter of that name; "<none>" when absent.
  std::string Param(const std::string& sName) const {
    for (auto& p : vParameters)
      if (p.first == sName) return p.second;
    return "<none>";
  }
  std::string ParamNames() const {
    std::string s;
    for (auto& p : vParameters) s += (s.empty() ? "" : ",") + p.first;
    return s;
  }
};

class CRecordingXMLLogger : public IXMLLogger {
 public:
  explicit CRecordingXMLLogger(Severity eLowest = Undefined) : m_eLowest(eLowest) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return m_eLowest; }
  void LogMessage(Severity eSeverity, CEasyXML& xmlMessage) override {
    SLoggedMessage message;
    message.iSeverity = eSeverity;
    CEasyXMLNode xnRoot = xmlMessage.GetRoot();
    xnRoot.GetAttributeValue(L"vrx:Text", message.sText);
    for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
      std::string sName, sValue;
      xn.GetAttributeValue(L"vrx:Name", sName);
      xn.GetAttributeValue(L"vrx:Value", sValue);
      message.vParameters.emplace_back(sName, sValue);
    }
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vMessages.push_back(message);
  }
  void SetLowest(Severity eLowest) { m_eLowest = eLowest; }
  std::vector<SLoggedMessage> Messages() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vMessages;
  }
  // Messages whose text is exactly sText.
  std::vector<SLoggedMessage> Find(const std::string& sText) {
    std::vector<SLoggedMessage> v;
    for (auto& m : Messages())
      if (m.sText == sText) v.push_back(m);
    return v;
  }
  int Count(const std::string& sText) { return static_cast<int>(Find(sText).size()); }
  // Every message as one text, for failure output.
  std::string Dump() {
    std::string s;
    for (auto& m : Messages()) s += std::to_string(m.iSeverity) + " " + m.sText + "\n";
    return s;
  }
  // Every text and parameter value logged, one string (a secret must be
  // in none of them).
  std::string AllText() {
    std::string s;
    for (const auto& m : Messages()) {
      s += m.sText + "\n";
      for (const auto& p : m.vParameters) s += p.first + "=" + p.second + "\n";
    }
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vMessages.clear();
  }

 private:
  Severity m_eLowest;
  std::mutex m_mtx;
  std::vector<SLoggedMessage> m_vMessages;
};

}  // namespace vrxtest
