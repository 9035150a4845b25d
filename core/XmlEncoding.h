// The character encodings the bytes of an XML document may come in, told the
// way every XML reader tells them: a byte order mark, else a zero among the
// first two bytes (UTF-16 without mark), else an 8-bit encoding; then the
// encoding the XML declaration names, which must fit what the bytes showed.
// A document is read in the encoding it names or refused, never read as some
// other encoding: a name this reader does not know refuses the document.
//
// Known names (letter case ignored): "UTF-8", "UTF8", "UTF-16", "UTF16",
// "UTF-16LE", "UTF-16BE", "ISO-8859-1", "ISO_8859-1", "ISO8859-1", "LATIN1",
// "US-ASCII", "ASCII". No state, no locks: safe on any thread.
#pragma once

#include <cstddef>
#include <string>

enum class EXMLEncoding : int {
  eUnknown = 0,  // wide text given by a caller: no bytes were decoded
  eUTF8,
  eUTF16LE,
  eUTF16BE,
  eLatin1,
  eASCII,
};

// Why the bytes could not be read; eDecoded on success.
enum class EXMLDecodeResult : int {
  eDecoded = 0,
  eTooLong,              // more than INT_MAX bytes
  eUnknownEncoding,      // the declaration names an encoding we cannot read
  eEncodingMismatch,     // the declaration names another family than the bytes show
  eIllFormed,            // a byte sequence that is no character in the encoding
};

namespace mu {

// Can text read as eRead carry a declaration naming wsName? "UTF-16" fits
// either byte order; an 8-bit name fits only itself.
bool XMLEncodingNameFits(std::wstring const& wsName, EXMLEncoding eRead);

// The text of the nBytes at pBytes as characters, in the encoding the bytes
// and their declaration name; a byte order mark is dropped. On eIllFormed
// wsText holds the characters before the fault; on the other failures it is
// empty. eUsed is the encoding read (or that failed).
[[nodiscard]] EXMLDecodeResult DecodeXMLBytes(char const* pBytes, size_t nBytes,
                                              std::wstring& wsText, EXMLEncoding& eUsed);

// Fixed text for a failure, for parse errors and logs.
char const* XMLDecodeFailureText(EXMLDecodeResult eResult, EXMLEncoding eUsed);

}  // namespace mu
