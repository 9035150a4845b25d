// Test support for the own secure packet session: a handler that records
// what a session hands out (and tells the transport done at once, or holds
// the references back), two sessions joined back to back, and packets built
// by hand from the format's table.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "security/rsa/RSA.h"
#include "security/securesession/SecureSession.h"

namespace vrxtest {

inline std::string SecureWord(uint32_t uiValue, int iWidth) {
  std::string s;
  for (int i = iWidth - 1; i >= 0; --i) s.push_back(static_cast<char>((uiValue >> (8 * i)) & 0xFF));
  return s;
}

// A packet from its fields; the length field is the real length unless
// given.
inline std::string SecurePacketBytes(uint32_t uiType, const std::string& sPayload, uint32_t uiChecksum = 0,
                                     uint32_t uiFlags = 0, uint32_t uiVersion = 1, int64_t llLength = -1) {
  const uint32_t uiLength = llLength >= 0 ? static_cast<uint32_t>(llLength)
                                          : static_cast<uint32_t>(sPayload.size() + 17);
  return "\xCE\xED" + SecureWord(uiVersion, 1) + SecureWord(uiLength, 4) + SecureWord(uiChecksum, 2) +
         SecureWord(uiFlags, 2) + std::string(3, '\0') + SecureWord(uiType, 2) + sPayload + std::string(1, '\0');
}

inline uint32_t SecureField(const std::string& sPacket, size_t uiOffset, int iWidth) {
  uint32_t uiValue = 0;
  for (int i = 0; i < iWidth; ++i) uiValue = (uiValue << 8) | static_cast<unsigned char>(sPacket[uiOffset + i]);
  return uiValue;
}
inline uint32_t SecureType(const std::string& sPacket) { return SecureField(sPacket, 14, 2); }
inline std::string SecurePayload(const std::string& sPacket) { return sPacket.substr(16, sPacket.size() - 17); }

// The server's public key of a key request packet.
inline vrxrsa::RSAKey KeyOfKeyRequest(const std::string& sPacket) {
  std::string sText = SecurePayload(sPacket);
  sText = sText.substr(0, sText.find('\0'));
  vrxrsa::RSAKey key;
  key.m_biModulus = BigInt(sText.substr(0, sText.find(' ')));
  key.m_biExponent = BigInt(sText.substr(sText.find(' ') + 1));
  return key;
}

class CRecordingSessionHandler : public ISecureSessionHandler {
 public:
  // Tell the transport done at once (else the references wait for
  // CompleteHeld).
  bool m_bCompleteAtOnce = true;

  void WriteEncryptedBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler, bool bHandshake) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vPackets.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    m_vHandshakeFlags.push_back(bHandshake);
    if (m_bCompleteAtOnce)
      pHandler->HandleTransportDone(pData, iLength, 0);
    else
      m_vHeld.push_back(pHandler);
  }
  void WriteDecryptedBuffer(const void* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDecrypted.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
  }
  void SecureSessionReportMessage(const std::wstring& wsText) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vMessages.emplace_back(wsText.begin(), wsText.end());
  }
  void SecureSessionReportError(const std::wstring& wsText) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vErrors.emplace_back(wsText.begin(), wsText.end());
  }
  int CompleteHeld() {
    std::vector<IDataTransportHandler*> vHeld;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vHeld.swap(m_vHeld);
    }
    for (IDataTransportHandler* p : vHeld) p->HandleTransportDone(nullptr, 0, 0);
    return static_cast<int>(vHeld.size());
  }
  // Packets handed out and not yet taken by TakePackets.
  std::vector<std::string> TakePackets() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v(m_vPackets.begin() + static_cast<long>(m_uiTaken), m_vPackets.end());
    m_uiTaken = m_vPackets.size();
    return v;
  }
  bool HasMessage(const std::string& s) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (const std::string& m : m_vMessages)
      if (m == s) return true;
    return false;
  }

  mutable std::mutex m_mtx;
  std::vector<std::string> m_vPackets;
  std::vector<bool> m_vHandshakeFlags;
  std::vector<std::string> m_vDecrypted;
  std::vector<std::string> m_vMessages;
  std::vector<std::string> m_vErrors;
  std::vector<IDataTransportHandler*> m_vHeld;
  size_t m_uiTaken = 0;
};

// A session on the heap with its recorder; the fixture holds one reference.
struct SRecordedSession {
  SecureSession* pSession;
  CRecordingSessionHandler handler;

  SRecordedSession() : pSession(new AutoDeleteThreadObjectImpl<SecureSession>()) {
    pSession->AddRef();
    pSession->m_pHandler = &handler;
  }
  ~SRecordedSession() {
    pSession->m_pHandler = nullptr;
    pSession->Release();
  }
  SRecordedSession(const SRecordedSession&) = delete;
  SRecordedSession& operator=(const SRecordedSession&) = delete;

  void Receive(const std::string& sPacket) {
    pSession->ReceiveSecurePacket(reinterpret_cast<const unsigned char*>(sPacket.data()),
                                  static_cast<int>(sPacket.size()));
  }
  void Send(const std::string& sData) { pSession->SendSecurePacket(sData.data(), static_cast<int>(sData.size()), nullptr); }
};

// A client and a server session back to back: every packet one hands out
// is given to the other, in order, until neither has more; the types of
// the packets that went across are kept in order.
struct SSessionPair {
  SRecordedSession client;
  SRecordedSession server;
  std::vector<uint32_t> vTypes;

  void Pump() {
    for (bool bMoved = true; bMoved;) {
      bMoved = false;
      for (const std::string& s : client.handler.TakePackets()) {
        vTypes.push_back(SecureType(s));
        server.Receive(s);
        bMoved = true;
      }
      for (const std::string& s : server.handler.TakePackets()) {
        vTypes.push_back(SecureType(s));
        client.Receive(s);
        bMoved = true;
      }
    }
  }
  // The client's first send starts the handshake; both ends established.
  void Establish(const std::string& sFirst = "first") {
    client.Send(sFirst);
    Pump();
  }
};

}  // namespace vrxtest
