// The text pieces every built-in page uses: peers' names HTML-escaped for a
// page and UTF-8 turned into the data model's wide text.
#pragma once

#include <string>

#include "core/TextConversion.h"
#include "core/XmlWriter.h"

namespace pagetext {

inline std::string Html(std::string sText) {
  mu::EscapeXML(sText);
  return sText;
}

inline std::string Html(const std::wstring& wsText) { return Html(mu::WideStringToNarrow(wsText)); }

inline std::wstring Wide(const std::string& sText) {
  std::wstring ws;
  mu::ConvertString(sText.data(), static_cast<int>(sText.size()), ws);
  return ws;
}

}  // namespace pagetext
