// MTD flash partitions and their image stand-in (see FlashDevice.h).
#include "platform/FlashDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


namespace {

// Opens a flash partition by path and serves it through one interface, either with the kernel's
// MTD calls or with an image file that imitates them. OpenFlashDevice opens the path first and
// picks the class from the type of the open file; the chosen object then owns the descriptor and
// closes it. The image class keeps its own position, which Seek sets and Read and Write advance,
// and clips transfers to the size in the geometry file. MakeFlashImage writes an image and
// geometry file that the image class accepts.
int OpenReadWriteSync(const std::string& sPath, int& iError) {
  const int fd = ::open(sPath.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  iError = fd < 0 ? errno : 0;
  return fd;
}

// The board's MTD character device.
class CMtdDevice final : public IFlashDevice {
 public:
  CMtdDevice(std::string sPath, int fd) : m_sPath(std::move(sPath)), m_fd(fd) {}
  ~CMtdDevice() override { ::close(m_fd); }
  CMtdDevice(const CMtdDevice&) = delete;
  CMtdDevice& operator=(const CMtdDevice&) = delete;

  std::string GetPath() const override { return m_sPath; }
  int GetInfo(mtd_info_user& info) override { return ::ioctl(m_fd, MEMGETINFO, &info) == 0 ? 0 : errno; }
  int Seek(int64_t llPosition) override {
    return ::lseek(m_fd, static_cast<off_t>(llPosition), SEEK_SET) < 0 ? errno : 0;
  }
  int Read(void* pBuffer, int iSize, int& iError) override {
    // A negative size becomes a read of zero bytes; cast directly to size_t it would turn into a
    // huge count.
    const ssize_t n = ::read(m_fd, pBuffer, static_cast<size_t>(std::max(iSize, 0)));
    iError = n < 0 ? errno : 0;
    return static_cast<int>(n);
  }
  int Write(const void* pBytes, int iLength, int& iError) override {
    const ssize_t n = ::write(m_fd, pBytes, static_cast<size_t>(std::max(iLength, 0)));
    iError = n < 0 ? errno : 0;
    return static_cast<int>(n);
  }
  int Erase(uint32_t uStart, uint32_t uLength) override {
    erase_info_user erase = {};
    erase.start = uStart;
    erase.length = uLength;
    return ::ioctl(m_fd, MEMERASE, &erase) == 0 ? 0 : errno;
  }

 private:
  const std::string m_sPath;
  const int m_fd;
};

// The stand-in: an image file whose geometry file says how big the
// partition is; the image's own length does not widen it.
class CFlashImage final : public IFlashDevice {
 public:
  CFlashImage(std::string sPath, int fd) : m_sPath(std::move(sPath)), m_fd(fd) {
    // The geometry is read once, here. If it is missing or invalid the object still exists, but
    // GetInfo, Read, Write and Erase answer ENOTTY.
    m_bValid = ReadGeometry();
  }
  ~CFlashImage() override { ::close(m_fd); }
  CFlashImage(const CFlashImage&) = delete;
  CFlashImage& operator=(const CFlashImage&) = delete;

  std::string GetPath() const override { return m_sPath; }
  int GetInfo(mtd_info_user& info) override {
    if (!m_bValid) return ENOTTY;  // as the ioctl answers on a plain file
    info = mtd_info_user();
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = m_uSize;
    info.erasesize = m_uEraseSize;
    info.writesize = m_uWriteSize;
    return 0;
  }
  int Seek(int64_t llPosition) override {
    if (llPosition < 0) return EINVAL;
    // A position past the partition's end is accepted here; Clip later turns it into an empty read
    // or a write that fails with ENOSPC.
    m_llPosition = llPosition;
    return 0;
  }
  int Read(void* pBuffer, int iSize, int& iError) override {
    const int iCount = Clip(iSize, false, iError);
    // Covers both an empty transfer (0) and a refused one (-1); Clip has already set iError for
    // either.
    if (iCount <= 0) return iCount;
    const ssize_t n = ::pread(m_fd, pBuffer, static_cast<size_t>(iCount), static_cast<off_t>(m_llPosition));
    if (n < 0) {
      iError = errno;
      return -1;
    }
    // An image shorter than its partition reads erased beyond its end.
    if (n < iCount) std::memset(static_cast<unsigned char*>(pBuffer) + n, 0xFF, static_cast<size_t>(iCount - n));
    // Moves by the whole clipped count, the filled bytes included: with a 100-byte image of a
    // 65536-byte partition, a read of 300 at 0 returns 100 bytes from the file and 200 of 0xFF,
    // and leaves the position at 300.
    m_llPosition += iCount;
    return iCount;
  }
  int Write(const void* pBytes, int iLength, int& iError) override {
    const int iCount = Clip(iLength, true, iError);
    if (iCount <= 0) return iCount;
    const ssize_t n = ::pwrite(m_fd, pBytes, static_cast<size_t>(iCount), static_cast<off_t>(m_llPosition));
    if (n < 0) {
      iError = errno;
      return -1;
    }
    // After a short write the position moves only past the bytes stored, so the caller can go on
    // with the rest.
    m_llPosition += n;
    return static_cast<int>(n);
  }
  int Erase(uint32_t uStart, uint32_t uLength) override {
    if (!m_bValid) return ENOTTY;
    // Added in 64 bits: start 0xFFFF0000 with length 0x20000 would wrap to 0x10000 in 32 bits and
    // could pass the size test.
    const uint64_t ullEnd = static_cast<uint64_t>(uStart) + uLength;
    if (uLength == 0 || uStart % m_uEraseSize != 0 || uLength % m_uEraseSize != 0 || ullEnd > m_uSize)
      return EINVAL;
    const std::vector<unsigned char> vErased(m_uEraseSize, 0xFF);
    // Works by explicit offsets, so the position for Read and Write stays put. A failure part-way
    // leaves the earlier blocks erased.
    for (uint64_t ull = uStart; ull < ullEnd; ull += m_uEraseSize) {
      const ssize_t n = ::pwrite(m_fd, vErased.data(), vErased.size(), static_cast<off_t>(ull));
      if (n < 0) return errno;
      if (static_cast<size_t>(n) != vErased.size()) return EIO;
    }
    return 0;
  }

 private:
  // The count that fits before the partition's end: 0 at or past the end of
  // a read, -1 (ENOSPC) at or past the end of a write.
  int Clip(int iCount, bool bWrite, int& iError) {
    iError = 0;
    if (!m_bValid) {
      iError = ENOTTY;
      return -1;
    }
    if (iCount <= 0) return 0;
    // With a size of 65536 and the position at 65000, 536 bytes are left, so a request for 1000 is
    // cut to 536.
    const int64_t llLeft = static_cast<int64_t>(m_uSize) - m_llPosition;
    if (llLeft <= 0) {
      if (!bWrite) return 0;
      iError = ENOSPC;
      return -1;
    }
    return static_cast<int>(std::min<int64_t>(iCount, llLeft));
  }
  bool ReadGeometry() {
    std::ifstream in(plat::FlashImageInfoPath(m_sPath));
    if (!in) return false;
    // Size and erase size start at -1 so that a file lacking either fails the checks below; only
    // the write size has a usable default.
    long long llSize = -1;
    long long llErase = -1;
    long long llWrite = 1;
    std::string sLine;
    while (std::getline(in, sLine)) {
      std::istringstream fields(sLine);
      std::string sName;
      long long llValue = -1;
      // Lines without a name and a number are skipped, names not known below have no effect, and
      // the last line wins when a name is repeated.
      if (!(fields >> sName >> llValue)) continue;
      if (sName == "size") llSize = llValue;
      if (sName == "erasesize") llErase = llValue;
      if (sName == "writesize") llWrite = llValue;
    }
    // The size must fit the 32-bit field that GetInfo fills. The 16 MiB limit on an erase block
    // also bounds the buffer that Erase allocates.
    if (llSize <= 0 || llErase <= 0 || llSize > 0xFFFFFFFFLL || llErase > (1LL << 24) || llSize % llErase != 0)
      return false;
    // The write unit: a power of two that divides the erase block.
    if (llWrite <= 0 || (llWrite & (llWrite - 1)) != 0 || llErase % llWrite != 0) return false;
    m_uWriteSize = static_cast<uint32_t>(llWrite);
    m_uSize = static_cast<uint32_t>(llSize);
    m_uEraseSize = static_cast<uint32_t>(llErase);
    return true;
  }

  const std::string m_sPath;
  const int m_fd;
  bool m_bValid = false;
  uint32_t m_uSize = 0;
  uint32_t m_uEraseSize = 0;
  uint32_t m_uWriteSize = 1;
  int64_t m_llPosition = 0;
};

}  // namespace

namespace plat {

std::string FlashImageInfoPath(const std::string& sImagePath) { return sImagePath + ".mtdinfo"; }

std::unique_ptr<IFlashDevice> OpenFlashDevice(const std::string& sPath, int& iError) {
  const int fd = OpenReadWriteSync(sPath, iError);
  if (fd < 0) return nullptr;
  struct stat st = {};
  // A path that is not a character device, or whose fstat fails, falls through to the image class,
  // where a missing geometry file shows up as ENOTTY.
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return std::make_unique<CMtdDevice>(sPath, fd);
  return std::make_unique<CFlashImage>(sPath, fd);
}

bool MakeFlashImage(const std::string& sPath, uint32_t uSize, uint32_t uEraseSize) {
  if (uSize == 0 || uEraseSize == 0 || uSize % uEraseSize != 0) return false;
  // For "/a/b/c.img" this makes "/a" and "/a/b". Results are ignored because existing folders fail
  // too; a folder that is really missing makes the opening of the image fail below.
  for (size_t u = sPath.find('/', 1); u != std::string::npos; u = sPath.find('/', u + 1))
    (void)::mkdir(sPath.substr(0, u).c_str(), 0755);
  {
    std::ofstream image(sPath, std::ios::binary | std::ios::trunc);
    const std::vector<char> vErased(uEraseSize, static_cast<char>(0xFF));
    // As uSize is a multiple of uEraseSize, u lands exactly on uSize and cannot wrap past it.
    for (uint32_t u = 0; image && u < uSize; u += uEraseSize)
      image.write(vErased.data(), static_cast<std::streamsize>(vErased.size()));
    if (!image) return false;
  }
  std::ofstream info(FlashImageInfoPath(sPath), std::ios::trunc);
  // No write size is written, so ReadGeometry takes its default of 1.
  info << "size " << uSize << "\nerasesize " << uEraseSize << "\n";
  return static_cast<bool>(info);
}

}  // namespace plat
