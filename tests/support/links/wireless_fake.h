// Test support: scan buffers in the kernel's packed event layout and a fake
// wireless seam that answers the Wi-Fi functions' requests from a script.
#pragma once

#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WirelessAccess.h"

namespace vrxtest {

// Builds a scan result event by event, as the kernel packs them.
class CScanBuffer {
 public:
  // Writes a four-byte header of length and command, then the body. uLength is stored as given and
  // not checked against uBody, so a script can also build an event whose length disagrees with its
  // bytes.
  CScanBuffer& Raw(unsigned int uLength, unsigned int uCmd, const void* pBody, size_t uBody) {
    const size_t uAt = m_v.size();
    m_v.resize(uAt + 4 + uBody);
    Put16(uAt, uLength);
    Put16(uAt + 2, uCmd);
    // With no body the index would lie one past the end of the vector.
    if (uBody) memcpy(&m_v[uAt + 4], pBody, uBody);
    return *this;
  }
  // The header takes eight bytes here, with no pointer in it: a four-byte name gives event length
  // 12 and data length 4.
  CScanBuffer& Point(unsigned int uCmd, const void* pData, size_t uLength, unsigned int uFlags) {
    const size_t uAt = m_v.size();
    m_v.resize(uAt + 8 + uLength);
    Put16(uAt, static_cast<unsigned int>(8 + uLength));
    Put16(uAt + 2, uCmd);
    Put16(uAt + 4, static_cast<unsigned int>(uLength));
    Put16(uAt + 6, uFlags);
    if (uLength) memcpy(&m_v[uAt + 8], pData, uLength);
    return *this;
  }
  CScanBuffer& Station(unsigned char bLast) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    const unsigned char ab[6] = {0x02, 0x11, 0x22, 0x33, 0x44, bLast};
    memcpy(sa.sa_data, ab, 6);
    return Raw(4 + sizeof sa, SIOCGIWAP, &sa, sizeof sa);
  }
  CScanBuffer& Name(const std::string& s, unsigned int uFlags = 1) { return Point(SIOCGIWESSID, s.data(), s.size(), uFlags); }
  CScanBuffer& Encode(unsigned int uFlags) { return Point(SIOCGIWENCODE, nullptr, 0, uFlags); }
  // The frequency is m times ten to the power e, so 2437 and 6 mean 2.437 GHz. The length 12 is
  // the four header bytes plus the eight of iw_freq.
  CScanBuffer& Freq(int32_t m, int16_t e) {
    struct iw_freq f;
    memset(&f, 0, sizeof f);
    f.m = m;
    f.e = e;
    return Raw(12, SIOCGIWFREQ, &f, sizeof f);
  }
  CScanBuffer& Quality(uint8_t level, uint8_t qual, uint8_t noise, uint8_t updated = 0) {
    struct iw_quality q;
    q.level = level;
    q.qual = qual;
    q.noise = noise;
    q.updated = updated;
    return Raw(8, IWEVQUAL, &q, sizeof q);
  }
  CScanBuffer& IE(const std::vector<unsigned char>& v) { return Point(IWEVGENIE, v.data(), v.size(), 0); }
  const std::vector<unsigned char>& Bytes() const { return m_v; }

 private:
  // Copies rather than casting, since an event after an odd-length name starts at an odd offset.
  // Values above 65535 lose their upper bits.
  void Put16(size_t uAt, unsigned int u) {
    const uint16_t w = static_cast<uint16_t>(u);
    memcpy(&m_v[uAt], &w, 2);
  }
  std::vector<unsigned char> m_v;
};

// Answers from the script's handler; every request is recorded by number.
class CFakeWirelessAccess : public IWirelessAccess {
 public:
  using Handler = std::function<int(unsigned long, void*)>;
  // The seam points at this object until the destructor clears it to null, so keep one fake alive
  // at a time.
  explicit CFakeWirelessAccess(Handler fn) : m_fn(std::move(fn)) { plat::SetWirelessAccessForTesting(this); }
  ~CFakeWirelessAccess() override { plat::SetWirelessAccessForTesting(nullptr); }
  int OpenSocket() override { return 99; }
  int Close(int) override { return 0; }
  int Ioctl(int, unsigned long ulRequest, void* pArgument) override {
    {
      // The lock ends before the handler runs, so a handler may call Requests() without deadlock,
      // but must guard its own state if several threads ask.
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vRequests.push_back(ulRequest);
    }
    return m_fn(ulRequest, pArgument);
  }
  std::vector<unsigned long> Requests() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vRequests;
  }

 private:
  Handler m_fn;
  std::mutex m_mtx;
  std::vector<unsigned long> m_vRequests;
};

// Answers SIOCGIWSCAN with the bytes (E2BIG when they do not fit).
inline int AnswerScan(void* pArgument, const std::vector<unsigned char>& vBytes) {
  // On entry length is the caller's room, on success the bytes written; a refusal leaves it
  // unchanged.
  struct iwreq* p = static_cast<struct iwreq*>(pArgument);
  if (vBytes.size() > p->u.data.length) {
    errno = E2BIG;
    return -1;
  }
  if (!vBytes.empty()) memcpy(p->u.data.pointer, vBytes.data(), vBytes.size());
  p->u.data.length = static_cast<uint16_t>(vBytes.size());
  return 0;
}

// Answers SIOCGIWSTATS with a link at the signal level.
inline int AnswerStatistics(void* pArgument, uint8_t ucLevel) {
  // The caller's pointer must have room for a whole iw_statistics; all fields but the level are
  // zero.
  struct iwreq* p = static_cast<struct iwreq*>(pArgument);
  struct iw_statistics st;
  memset(&st, 0, sizeof st);
  st.qual.level = ucLevel;
  memcpy(p->u.data.pointer, &st, sizeof st);
  return 0;
}

}  // namespace vrxtest
