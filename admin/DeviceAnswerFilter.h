// CDeviceAnswerFilter: what the device-interface proxy does to the answer of
// a device other than the unit itself before a browser sees it. The answer's
// header (read whole, up to kMaxHeader bytes) loses its cookie-setting lines
// and gains a sandbox policy, so that the device's page runs in an opaque
// origin, away from the unit's cookies and its "/admin" pages. The body
// passes as it comes. Not locked: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <string>

class CDeviceAnswerFilter {
 public:
  static constexpr size_t kMaxHeader = 16384;
  static constexpr const char* kSandboxLine =
      "Content-Security-Policy: sandbox allow-scripts allow-forms allow-popups\r\n";

  enum class EStep {
    FORWARD,   // sOut holds what goes to the browser now (may be empty)
    REFUSED,   // no valid header within kMaxHeader: drop the answer, close
  };

  // A new answer is expected: the next bytes begin its header. bRewrite
  // false lets the whole answer pass unchanged.
  void Begin(bool bRewrite);
  // The next bytes of the answer. After REFUSED everything is refused until
  // the next Begin.
  [[nodiscard]] EStep Take(const char* pData, size_t nLength, std::string& sOut);

  bool IsRefused() const { return m_eState == EState::REFUSED; }
  // The rest of the answer is refused (the browser could not take a part).
  void Refuse() { m_eState = EState::REFUSED; }

  // The header (through its empty line) with the cookie lines removed and
  // the sandbox line added before the empty line, every line ended CR LF;
  // false when it does not begin with an HTTP status line or holds a CR
  // that ends no line.
  static bool RewriteHeader(const std::string& sHeader, std::string& sOut);
  // Where the header ends (just after its empty line) as a browser reads
  // it: lines end with LF, a CR before it optional; npos when no empty
  // line is found at or after nFrom.
  static size_t FindHeaderEnd(const std::string& sText, size_t nFrom = 0);

 private:
  enum class EState { PASS, HEADER, REFUSED };
  EState m_eState = EState::PASS;
  std::string m_sHeader;
};
