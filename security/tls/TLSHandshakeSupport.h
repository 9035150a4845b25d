// Helpers the handshake's files share: bounded reading of message fields,
// building messages, sending and hashing them, and the handshake's log.
#pragma once

#include <cstdint>
#include <string>

#include "core/XmlLogMessage.h"
#include "security/tls/StdSecureSession.h"
#include "security/tls/TLSHandshake.h"

namespace tls {

// The log severities the handshake's files write at, by level.
inline constexpr IBaseLogger::Severity kSeverity0 = IBaseLogger::Undefined;
inline constexpr IBaseLogger::Severity kSeverity1 = IBaseLogger::Status;
inline constexpr IBaseLogger::Severity kSeverity2 = IBaseLogger::Warning;
inline constexpr IBaseLogger::Severity kSeverity3 = IBaseLogger::Error;

// Reads big-endian fields of one message; every read checks the end first
// and a failed read leaves the reader failed.
class CFieldReader {
 public:
  CFieldReader(const uint8_t* pData, int iLength) : m_pData(pData), m_iLength(iLength) {}
  bool Number(int iBytes, uint32_t& uiValue) {
    const uint8_t* p = nullptr;
    if (!Take(iBytes, p)) return false;
    uiValue = 0;
    for (int i = 0; i < iBytes; ++i) uiValue = (uiValue << 8) | p[i];
    return true;
  }
  bool Take(int iBytes, const uint8_t*& p) {
    if (m_bFailed || iBytes < 0 || iBytes > m_iLength - m_iPosition) {
      m_bFailed = true;
      return false;
    }
    p = m_pData + m_iPosition;
    m_iPosition += iBytes;
    return true;
  }
  // A vector with a length prefix of iPrefix bytes.
  bool Vector(int iPrefix, const uint8_t*& p, int& iSize) {
    uint32_t uiSize = 0;
    if (!Number(iPrefix, uiSize)) return false;
    iSize = static_cast<int>(uiSize);
    return Take(iSize, p);
  }
  int Remaining() const { return m_iLength - m_iPosition; }

 private:
  const uint8_t* m_pData;
  int m_iLength;
  int m_iPosition = 0;
  bool m_bFailed = false;
};

inline void AppendNumber(std::string& s, uint32_t uiValue, int iBytes) {
  for (int i = iBytes - 1; i >= 0; --i) s += static_cast<char>((uiValue >> (8 * i)) & 0xFF);
}

inline void AppendBytes(std::string& s, const uint8_t* p, int iLength) {
  s.append(reinterpret_cast<const char*>(p), static_cast<size_t>(iLength));
}

inline const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Header (type, 24-bit length) and body.
std::string MakeHandshakeMessage(ETLSHandshakeType eType, const std::string& sBody);

// Added to the handshake hashes (and the dump), then sent in a record of its
// own; false when the connection did not take all of it.
[[nodiscard]] bool SendHandshakeMessage(CStdSecureSession& session, const std::string& sMessage, bool bHash = true);

// Added to the handshake hashes, and logged as "Update-Handshake" when the
// dump is on.
void HashHandshakeMessage(CStdSecureSession& session, const uint8_t* pData, int iLength);

// A hello random: 4 bytes of the clock (seconds), 28 secret random bytes.
[[nodiscard]] bool MakeHelloRandom(uint8_t abyRandom[TLS_RANDOM_SIZE]);

// The certificate message with one certificate (none for an empty text).
std::string MakeCertificateMessage(const std::string& sCertificate);

// A log line when the logger takes it: severity 0..3 as the handshake's
// messages are graded.
template <class TFill>
void Log(CStdSecureSession& session, IBaseLogger::Severity eSeverity, const wchar_t* wszText, TFill&& fnFill) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendIfWanted(session.GetLogger_Unprotected(), eSeverity, wszText, fnFill);
}
inline void Log(CStdSecureSession& session, IBaseLogger::Severity eSeverity, const wchar_t* wszText) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendIfWanted(session.GetLogger_Unprotected(), eSeverity, wszText, [](CXMLLogMessage&) {});
}

// A message whose inner lengths overrun it: logged, handshake_failure.
bool RefuseMalformed(CStdSecureSession& session, ETLSHandshakeType eType);

// Is the suite one this unit offers and accepts now?
bool IsSuiteAllowed(uint16_t wSuite);

}  // namespace tls
