// Writing the element tree back as compact XML text (no white space between
// elements, attributes in name order, an element's text after its children),
// storing it as a UTF-8 file with a byte order mark, the escaping of text and
// attribute values that the rest of the system shares, and the merge of a
// partial tree into a stored one. The writer methods themselves are members
// of the tree classes declared in core/XmlTree.h.
#pragma once

#include <cstddef>
#include <string>

#include "core/XmlTree.h"

// Escaping of text and attribute values (never names): the character 0 as
// "&null;", '"' "&quot;", '&' "&amp;", '\'' "&apos;", '<' "&lt;", '>' "&gt;",
// and the line and tab characters that every XML reader would otherwise
// change: carriage return as "&#13;" everywhere (readers turn it into a line
// feed), and in attribute values also tab "&#9;" and line feed "&#10;"
// (readers turn them into spaces). Every other character is written as it is.
enum EEscapeContext {
  eEscapeInText,
  eEscapeInAttributeValue,
};

struct SEscapeXMLText {
  // True when the text holds a character that must be escaped.
  static bool HasSpecialCharsToReplace(wchar_t const* pText, size_t nLength,
                                       EEscapeContext eContext = eEscapeInText);
  // Length of the escaped form.
  static size_t GetEscapedLength(wchar_t const* pText, size_t nLength,
                                 EEscapeContext eContext = eEscapeInText);
  // Appends the escaped form to wsOut (the text as it is when nothing needs
  // escaping).
  static void AppendEscaped(wchar_t const* pText, size_t nLength, std::wstring& wsOut,
                            EEscapeContext eContext = eEscapeInText);
};

namespace mu {
// Escape the string in place with the table above for text; the narrow form
// works byte by byte and leaves bytes from 128 up as they are.
void EscapeXML(std::wstring& wsText);
void EscapeXML(std::string& sText);
}  // namespace mu
