/*
 * Splits an XMPP stream into its opening tag, its complete stanzas and its end, one character at a
 * time. Feed runs the state machine and keeps the names of open tags on a stack, whose depth
 * decides what a finished tag means: depth 1 is between stanzas, 2 or more is inside one. State
 * and text survive between calls, so a tag may be split over several reads. The caller takes and
 * clears the text after an event, then feeds the remaining bytes; after an error nothing more is
 * consumed until Reset.
 */
#include "messaging/hub/XMPPTagReader.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void CXMPPTagReader::Reset() {
  m_eState = S_TEXT;
  m_cQuote = 0;
  m_sText.clear();
  m_sName.clear();
  m_vStack.clear();
  m_eError = XR_NONE;
  m_sErrorTag.clear();
  m_sErrorLast.clear();
  m_uTagStart = 0;
}

CXMPPTagReader::EEvent CXMPPTagReader::Fail(EError eError) {
  m_eState = S_FAILED;
  m_eError = eError;
  return XE_ERROR;
}

// Judges by the depth left after a tag was closed: nothing left is the end of the stream, one
// entry is a finished stanza, more is an inner element.
CXMPPTagReader::EEvent CXMPPTagReader::Popped() {
  if (m_vStack.empty()) return XE_TAIL;
  if (m_vStack.size() == 1) return XE_ELEMENT;
  return XE_NONE;
}

CXMPPTagReader::EEvent CXMPPTagReader::StartTagDone(bool bEmpty) {
  m_eState = S_TEXT;
  const bool bHeader = m_vStack.empty() && !bEmpty && m_sName == "stream:stream";
  // An empty tag is pushed and popped too, so Popped sees the same depth as for a start and end
  // pair. Inside the stream, <a/> goes from depth 1 to 2 and back, giving XE_ELEMENT.
  m_vStack.push_back(m_sName);
  if (bHeader) return XE_HEADER;
  if (!bEmpty) return XE_NONE;
  m_vStack.pop_back();
  return Popped();
}

CXMPPTagReader::EEvent CXMPPTagReader::EndTagDone() {
  m_eState = S_TEXT;
  // Recorded before the checks so that a failure can report it: <a></b> gives the tag "b" and the
  // last open tag "a".
  m_sErrorTag = m_sName;
  if (m_vStack.empty()) return Fail(XR_END_EMPTY_STACK);
  if (m_vStack.back() != m_sName) {
    m_sErrorLast = m_vStack.back();
    return Fail(XR_END_MISMATCH);
  }
  m_sErrorTag.clear();
  m_vStack.pop_back();
  return Popped();
}

size_t CXMPPTagReader::Feed(const char* pData, size_t uLength, EEvent& eEvent) {
  // A failed reader skips the loop and returns 0 with XE_ERROR.
  eEvent = m_eState == S_FAILED ? XE_ERROR : XE_NONE;
  size_t i = 0;
  while (i < uLength && eEvent == XE_NONE) {
    const char c = pData[i++];
    if (m_eState == S_TEXT) {
      if (c == '<') {
        // Remembered so that S_PI can cut a declaration out of the text again.
        m_uTagStart = m_sText.size();
        m_sText += c;
        m_eState = S_LT;
      } else if (m_vStack.size() >= 2) {
        m_sText += c;  // character data of a stanza, ">" included
      } else if (!IsSpace(c) && m_vStack.empty()) {
        eEvent = Fail(XR_MISSING_TAG_START);
      }
      // white space (and stray text) between stanzas is not kept
    } else {
      m_sText += c;
      switch (m_eState) {
        case S_LT:
          if (c == '/') {
            m_sName.clear();
            m_eState = S_END_NAME;
          } else if (c == '?') {
            m_eState = S_PI;
          } else if (c == '!' || c == '>' || c == '<' || IsSpace(c)) {
            eEvent = Fail(XR_MALFORMED);
          } else {
            m_sName.assign(1, c);
            m_eState = S_START_NAME;
          }
          break;
        case S_START_NAME:
          if (c == '>') {
            eEvent = StartTagDone(false);
          } else if (c == '/') {
            m_eState = S_SLASH;
          } else if (IsSpace(c)) {
            m_eState = S_IN_START;
          } else if (c == '<' || c == '"' || c == '\'') {
            eEvent = Fail(XR_MALFORMED);
          } else {
            m_sName += c;
          }
          break;
        case S_IN_START:
          if (c == '"' || c == '\'') {
            // Inside quotes only the same quote character ends the value, so a ">" in an attribute
            // does not end the tag.
            m_cQuote = c;
            m_eState = S_QUOTED;
          } else if (c == '/') {
            m_eState = S_SLASH;
          } else if (c == '>') {
            eEvent = StartTagDone(false);
          } else if (c == '<') {
            eEvent = Fail(XR_MALFORMED);
          }
          break;
        case S_QUOTED:
          if (c == m_cQuote) {
            m_eState = S_IN_START;
          } else if (c == '<') {
            eEvent = Fail(XR_MALFORMED);
          }
          break;
        case S_SLASH:
          if (c == '>') {
            eEvent = StartTagDone(true);
          } else {
            eEvent = Fail(XR_MALFORMED);
          }
          break;
        case S_END_NAME:
          if (c == '>') {
            eEvent = m_sName.empty() ? Fail(XR_MALFORMED) : EndTagDone();
          } else if (IsSpace(c)) {
            if (m_sName.empty()) {
              eEvent = Fail(XR_MALFORMED);
            } else {
              m_eState = S_END_REST;
            }
          } else if (c == '<' || c == '/' || c == '"' || c == '\'') {
            eEvent = Fail(XR_MALFORMED);
          } else {
            m_sName += c;
          }
          break;
        case S_END_REST:
          if (c == '>') {
            eEvent = EndTagDone();
          } else if (!IsSpace(c)) {
            eEvent = Fail(XR_MALFORMED);
          }
          break;
        case S_PI:
          if (c == '"' || c == '\'') {
            m_cQuote = c;
            // At least 4 characters are needed for "<?" and "?>", so in "<?>" the single question
            // mark does not serve as both.
            m_eState = S_PI_QUOTED;
          } else if (c == '>' && m_sText.size() >= m_uTagStart + 4 &&
                     m_sText[m_sText.size() - 2] == '?') {
            m_sText.resize(m_uTagStart);  // the declaration is not kept
            m_eState = S_TEXT;
          }
          break;
        case S_PI_QUOTED:
          if (c == m_cQuote) m_eState = S_PI;
          break;
        default:
          eEvent = Fail(XR_MALFORMED);
          break;
      }
    }
    // Checked after each character that completes no event: with a limit of 10, the eleventh kept
    // character fails, unless it finishes a stanza.
    if (eEvent == XE_NONE && m_sText.size() > m_uMaxText) eEvent = Fail(XR_TOO_LONG);
  }
  return i;
}
