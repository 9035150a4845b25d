// The XMPP client's reader of the server's stream: a tokenizer over the
// bytes of the stream that tells when the stream header, one complete
// top-level element (a stanza) or the stream end has been read. It follows
// tags, quoted attribute values and character data, so a ">" inside an
// attribute value or in text is taken for what it is. Processing
// instructions (the XML declaration) are skipped; comments, DTDs and other
// "<!" constructs are refused, as XMPP does not allow them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CXMPPTagReader {
 public:
  enum EEvent : int {
    XE_NONE = 0,     // more input is needed
    XE_HEADER = 1,   // the stream's start tag; Text() holds it
    XE_ELEMENT = 2,  // one complete element inside the stream; Text() holds it
    XE_TAIL = 3,     // the stream's end tag; Text() holds it
    XE_ERROR = 4,    // malformed input; GetError() tells what, reading must stop
  };
  enum EError : int {
    XR_NONE = 0,
    XR_TOO_LONG = 1,           // an element longer than the limit
    XR_MISSING_TAG_START = 2,  // text outside any element
    XR_END_MISMATCH = 3,       // an end tag that closes another element
    XR_END_EMPTY_STACK = 4,    // an end tag with nothing open
    XR_MALFORMED = 5,          // a tag that is not well formed, or "<!"
  };

  explicit CXMPPTagReader(size_t uMaxText = 1048576) : m_uMaxText(uMaxText) {}

  // Reads from pData up to the byte that completes an event (included) or
  // to the end; returns the bytes used and sets eEvent. After an event the
  // caller handles it, calls ClearText, then gives the rest of its bytes.
  // After XE_ERROR nothing more is read until Reset.
  size_t Feed(const char* pData, size_t uLength, EEvent& eEvent);

  // The text of the last event (the header, the element or the tail).
  const std::string& Text() const { return m_sText; }
  void ClearText() { m_sText.clear(); }
  // Forgets the open elements and the partial text (a new stream follows).
  void Reset();
  // Forgets the open elements only: the next start tag is at stream level.
  void ClearStack() { m_vStack.clear(); }
  size_t GetDepth() const { return m_vStack.size(); }

  EError GetError() const { return m_eError; }
  // The end tag's name and the open element it did not match.
  const std::string& GetErrorTag() const { return m_sErrorTag; }
  const std::string& GetErrorLast() const { return m_sErrorLast; }

 private:
  enum EState : int {
    S_TEXT,          // character data
    S_LT,            // after "<"
    S_START_NAME,    // a start tag's name
    S_IN_START,      // a start tag's attributes
    S_QUOTED,        // an attribute value
    S_SLASH,         // "/" inside a start tag, ">" must follow
    S_END_NAME,      // an end tag's name
    S_END_REST,      // white space after an end tag's name
    S_PI,            // inside "<?...?>"
    S_PI_QUOTED,     // a quoted value inside a processing instruction
    S_FAILED,
  };
  EEvent Fail(EError eError);
  EEvent StartTagDone(bool bEmpty);
  EEvent EndTagDone();
  EEvent Popped();

  size_t m_uMaxText;
  EState m_eState = S_TEXT;
  char m_cQuote = 0;
  std::string m_sText;
  std::string m_sName;
  std::vector<std::string> m_vStack;
  EError m_eError = XR_NONE;
  std::string m_sErrorTag;
  std::string m_sErrorLast;
  // Where the tag being read starts in m_sText (a processing instruction
  // is dropped from the text once read).
  size_t m_uTagStart = 0;
};
