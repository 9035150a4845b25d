// The factory area: the MTD device, its file stand-in, and the choice
// between them.
#include "platform/FactoryArea.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/Randomizer.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace plat {

const char* const FACTORY_AREA_DEVICE = "/dev/mtd0";
const char* const FACTORY_AREA_STAND_IN = "/etc/velmarix/platform/FactoryArea.otp";

namespace {

// Shared by both sources: a read-only descriptor and positioned reads.
class CFdFactoryArea : public IFactoryArea {
 public:
  CFdFactoryArea(std::string sPath, bool bSelectOtp) : m_sPath(std::move(sPath)), m_bSelectOtp(bSelectOtp) {}
  ~CFdFactoryArea() override { Close(); }
  CFdFactoryArea(const CFdFactoryArea&) = delete;
  CFdFactoryArea& operator=(const CFdFactoryArea&) = delete;

  std::string GetPath() const override { return m_sPath; }

  EOpenResult Open(int& iError) override {
    Close();
    m_iFd = ::open(m_sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_iFd < 0) {
      iError = errno;
      return FAO_OPEN_FAILED;
    }
    if (m_bSelectOtp) {
      int iMode = MTD_OTP_FACTORY;
      if (::ioctl(m_iFd, OTPSELECT, &iMode) < 0) {
        iError = errno;
        Close();
        return FAO_SELECT_FAILED;
      }
    }
    iError = 0;
    return FAO_OK;
  }

  int ReadAt(int64_t llOffset, void* pBuffer, int iSize, int& iError) override {
    if (m_iFd < 0 || iSize < 0 || llOffset < 0) {
      iError = EBADF;
      return -1;
    }
    ssize_t n;
    do {
      n = ::pread(m_iFd, pBuffer, static_cast<size_t>(iSize), static_cast<off_t>(llOffset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      iError = errno;
      return -1;
    }
    iError = 0;
    return static_cast<int>(n);
  }

  void Close() override {
    if (m_iFd >= 0) ::close(m_iFd);
    m_iFd = -1;
  }

 private:
  const std::string m_sPath;
  const bool m_bSelectOtp;
  int m_iFd = -1;
};

// Every folder of the path's parent, from the top; existing ones count.
bool MakeParentFolders(const std::string& sPath) {
  for (size_t iSlash = sPath.find('/', 1); iSlash != std::string::npos; iSlash = sPath.find('/', iSlash + 1)) {
    const std::string sFolder = sPath.substr(0, iSlash);
    if (::mkdir(sFolder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteAll(int iFd, const unsigned char* p, size_t nSize) {
  while (nSize > 0) {
    const ssize_t n = ::write(iFd, p, nSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    nSize -= static_cast<size_t>(n);
  }
  return true;
}

// The area as the board's readers see it: the first 8 bytes are the
// identifier of hardware version 1; from byte 237 on, version 10's layout
// (16 bytes at even offsets, complements 32 further) fills block 0, and the
// other versions' layout (16 bytes, complements 16 further) sits in its
// block 2. Zero filling keeps the other versions' blocks 0 and 1 invalid
// (their odd bytes and the bytes 16 further are both zero), so every reader
// stops at the same 16 bytes.
void LayOutStandIn(const unsigned char (&abID)[16], unsigned char (&abArea)[FACTORY_AREA_STAND_IN_SIZE]) {
  constexpr int BLOCKS_START = 237;
  for (unsigned char& b : abArea) b = 0;
  for (int i = 0; i < 8; ++i) abArea[i] = abID[i];
  for (int i = 0; i < 16; ++i) {
    abArea[BLOCKS_START + 2 * i] = abID[i];
    abArea[BLOCKS_START + 2 * i + 32] = static_cast<unsigned char>(~abID[i]);
    abArea[BLOCKS_START + 64 + i] = abID[i];
    abArea[BLOCKS_START + 64 + i + 16] = static_cast<unsigned char>(~abID[i]);
  }
}

bool IsFile(const std::string& sPath) {
  struct stat st {};
  return ::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::unique_ptr<IFactoryArea> CreateMtdFactoryArea(const std::string& sPath) {
  return std::make_unique<CFdFactoryArea>(sPath, true);
}

std::unique_ptr<IFactoryArea> CreateFileFactoryArea(const std::string& sPath) {
  return std::make_unique<CFdFactoryArea>(sPath, false);
}

bool MakeFactoryAreaStandIn(const std::string& sPath) {
  if (IsFile(sPath)) return true;
  if (sPath.empty() || sPath[0] != '/' || !MakeParentFolders(sPath)) return false;

  unsigned char abID[16];
  if (!CRandomizer::GetSecretBytes(abID, sizeof(abID))) return false;
  unsigned char abArea[FACTORY_AREA_STAND_IN_SIZE];
  LayOutStandIn(abID, abArea);

  // Written whole beside the target, then linked in: the name never shows a
  // half-written area, and a second process that linked first wins.
  std::string sTemp = sPath + ".XXXXXX";
  const int iFd = ::mkstemp(&sTemp[0]);
  if (iFd < 0) return false;
  bool bWritten = ::fchmod(iFd, 0644) == 0 && WriteAll(iFd, abArea, sizeof(abArea)) && ::fsync(iFd) == 0;
  bWritten = (::close(iFd) == 0) && bWritten;
  if (bWritten && ::link(sTemp.c_str(), sPath.c_str()) != 0 && errno != EEXIST) bWritten = false;
  ::unlink(sTemp.c_str());
  return bWritten && IsFile(sPath);
}

std::unique_ptr<IFactoryArea> OpenUnitFactoryArea() {
  const std::string sDevice = mu::UnitPath(std::string(FACTORY_AREA_DEVICE));
  struct stat st {};
  if (::stat(sDevice.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return CreateMtdFactoryArea(sDevice);

  const std::string sStandIn = mu::UnitPath(std::string(FACTORY_AREA_STAND_IN));
  if (!MakeFactoryAreaStandIn(sStandIn)) {
    const int iError = errno;
    ITextLogger* pLog = mu::g_ptlTextLogger;
    if (pLog)
      LogTextMessageF(pLog, IBaseLogger::Warning, "Cannot make the factory area stand-in %s: (%d)",
                      sStandIn.c_str(), iError);
    else
      fprintf(stderr, "Cannot make the factory area stand-in %s: (%d)\n", sStandIn.c_str(), iError);
  }
  return CreateFileFactoryArea(sStandIn);
}

}  // namespace plat
