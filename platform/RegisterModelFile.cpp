// The register models' state file, opened and checked the one way.
#include "platform/RegisterModelFile.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/TextLogger.h"

namespace plat {

namespace {

// A file just created reads as zero header bytes and fails here, which is how it comes to be
// filled. The size is checked too, so a good header on a cut-off file does not pass.
bool IsRegisterModelOfFormat(int fd, const SRegisterModelFormat& format) {
  unsigned char abHeader[kRegisterModelHeaderWords * 4];
  if (pread(fd, abHeader, sizeof(abHeader), 0) != static_cast<ssize_t>(sizeof(abHeader))) return false;
  uint32_t dwVersion, dwCount;
  std::memcpy(&dwVersion, abHeader + 8, 4);
  std::memcpy(&dwCount, abHeader + 12, 4);
  struct stat st;
  return std::memcmp(abHeader, format.pMagic, 8) == 0 && le32toh(dwVersion) == format.dwVersion &&
         le32toh(dwCount) == format.dwCount && fstat(fd, &st) == 0 &&
         st.st_size >= static_cast<off_t>(format.uWords * 4);
}

// Body words past uWords are dropped and missing ones stay zero: with uWords 6 and a body of
// three, words 4 and 5 are filled and the third is left out. uWords must be at least 4, as the
// header is stored unconditionally.
bool WriteFreshRegisterModel(int fd, const SRegisterModelFormat& format, const std::vector<uint32_t>& vecBody) {
  std::vector<uint32_t> vecWords(format.uWords, 0);
  std::memcpy(vecWords.data(), format.pMagic, 8);
  vecWords[2] = htole32(format.dwVersion);
  vecWords[3] = htole32(format.dwCount);
  for (size_t i = 0; i < vecBody.size() && kRegisterModelHeaderWords + i < vecWords.size(); ++i)
    vecWords[kRegisterModelHeaderWords + i] = htole32(vecBody[i]);
  const size_t uBytes = vecWords.size() * 4;
  // Emptied first, so no tail of a longer old file stays behind the new words.
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, vecWords.data(), uBytes, 0) == static_cast<ssize_t>(uBytes);
}

}  // namespace

void MakeParentFolder(const std::string& sPath) {
  // The error is dropped here: without the folder, the caller's open fails and gives the reason.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(sPath).parent_path(), ec);
}

int OpenRegisterModelFile(const std::string& sPath, const SRegisterModelFormat& format, const char* szWhat,
                          const std::vector<uint32_t>& vecFreshBody) {
  MakeParentFolder(sPath);
  int fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The check runs first, so a valid model keeps its contents and vecFreshBody goes unused.
  if (fd >= 0 && (IsRegisterModelOfFormat(fd, format) || WriteFreshRegisterModel(fd, format, vecFreshBody)))
    return fd;
  // Saved before logging and close, which may change errno.
  const int iError = errno;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open the %s model %s: %d %s", szWhat,
                  sPath.c_str(), iError, strerror(iError));
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace plat
