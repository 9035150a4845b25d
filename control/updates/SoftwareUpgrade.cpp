// The software upgrade from a signed package (see SoftwareUpgrade.h).
#include "control/updates/SoftwareUpgrade.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "control/updates/UpgradeSignature.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/XmlDocument.h"
#include "records/MaintenanceMessage.h"

namespace {

// Turns a package file into flash contents in one pass of gated steps: Upgrade opens the gzip and
// TAR readers, ReadPartitionsFile fills the entry list, CalcTotalBytes completes its sizes,
// VerifySignature hashes the list and images, and FlashAllPartitions does the writing. Each step
// relies on what the one before left in the members, so the order is fixed. The package is
// streamed through one pair of readers, so every pass seeks to its member again before reading.
// The three byte counters are shared by comparing and flashing and are brought back into line
// after each region.
constexpr IBaseLogger::Severity kInfo = IBaseLogger::Warning;  // the upgrade's own lines
constexpr const char* kPartitionsMember = "partitions.txt";

// A total of 0 gives 0 instead of a division by zero. The multiplication comes first to keep the
// fraction: 131072 of 524288 gives 25, where dividing first would give 0.
long long Percent(long long llPart, long long llTotal) { return llTotal > 0 ? llPart * 100 / llTotal : 0; }

// Reads a hexadecimal number of at most 8 digits at p (before pEnd); the
// position after it, or null when there is no digit or it is too long.
const char* ReadHex32(const char* p, const char* pEnd, uint32_t& uValue) {
  // The caller has already skipped the "0x". Parsing stops at the first character that is no
  // hexadecimal digit and leaves it to the caller to judge, so "40000 boot" yields 0x40000 and a
  // pointer to the blank.
  uValue = 0;
  const char* pStart = p;
  while (p < pEnd) {
    const char c = *p;
    int iDigit = -1;
    if (c >= '0' && c <= '9') iDigit = c - '0';
    else if (c >= 'a' && c <= 'f') iDigit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') iDigit = c - 'A' + 10;
    if (iDigit < 0) break;
    // Reached only when a ninth digit follows, so the value cannot overflow 32 bits. Leading zeros
    // count too: "000000001" is refused.
    if (p - pStart == 8) return nullptr;
    uValue = uValue * 16 + static_cast<uint32_t>(iDigit);
    ++p;
  }
  return p == pStart ? nullptr : p;
}

// Only a lower-case 'x' is accepted. In an entry line this test also decides whether the second
// field is a size or an image name.
bool StartsWithHexPrefix(const char* p, const char* pEnd) { return pEnd - p >= 2 && p[0] == '0' && p[1] == 'x'; }

}  // namespace

namespace upg {

// For example, hardware version 2 gives 12 and 13 gives 23. The -1 is kept apart from
// HSP_UNDEFINED so that ReadPartitionsFile can refuse an unidentified unit before it compares
// platforms.
int PlatformTypeOfHardware(int iHardwareVersion) {
  if (iHardwareVersion < 0 || iHardwareVersion > 13) return -1;
  if (iHardwareVersion == 0) return HSP_UNDEFINED;
  if (iHardwareVersion == 1) return HSP_LINUX_REVARAZ;
  return iHardwareVersion + 10;
}

// Works on the text in place, with pointers to the blanks of each line. Nothing needs a
// terminating zero, since every search is bounded by uLength or by the LF already found.
EPartitionsTextResult ParsePartitionsText(const char* pText, size_t uLength, SPartitionsHeader& header,
                                          std::vector<SPartitionEntry>& vEntries) {
  ITextLogger* pLog = mu::g_ptlTextLogger;
  const char* const pEnd = pText + uLength;
  const char* pLineEnd = static_cast<const char*>(std::memchr(pText, '\n', uLength));
  if (!pLineEnd) return PTR_NO_HEADER_END;
  const char* apBlank[3] = {nullptr, nullptr, nullptr};
  int iBlanks = 0;
  // The first three blanks delimit the header: version, a second field that is skipped here,
  // platform, then the date. Further blanks only matter as the end of the date.
  for (const char* p = pText; p < pLineEnd && iBlanks < 3; ++p)
    if (*p == ' ') apBlank[iBlanks++] = p;
  if (iBlanks < 3) return PTR_BAD_HEADER;
  header.m_sVersion.assign(pText, apBlank[0]);
  header.m_sPlatform.assign(apBlank[1] + 1, apBlank[2]);
  // The platform name cannot hold blanks in the file because they separate the fields. They are
  // restored here so that the name can be looked up in the platform enumeration.
  std::replace(header.m_sPlatform.begin(), header.m_sPlatform.end(), '_', ' ');
  const char* pDateEnd = apBlank[2] + 1;
  while (pDateEnd < pLineEnd && *pDateEnd != ' ') ++pDateEnd;
  header.m_sDate.assign(apBlank[2] + 1, pDateEnd);

  // From here the result is PTR_OK however the list ends; a line that stops the loop keeps the
  // entries parsed before it.
  vEntries.clear();
  for (const char* pLine = pLineEnd + 1; pLine < pEnd;) {
    const char* pLF = static_cast<const char*>(std::memchr(pLine, '\n', static_cast<size_t>(pEnd - pLine)));
    if (!pLF) break;  // a last line without LF
    const int iLineLength = static_cast<int>(pLF - pLine);
    const char* apField[4] = {nullptr, nullptr, nullptr, nullptr};
    int iFieldBlanks = 0;
    // Entry lines take three forms: "0x40000 boot.img" (region as large as the image), "0x40000
    // 0x20000 boot.img" (explicit region) and "0x40000 0x20000" (erase only). The blanks recorded
    // here tell the last two apart.
    for (const char* p = pLine; p < pLF && iFieldBlanks < 4; ++p)
      if (*p == ' ') apField[iFieldBlanks++] = p;
    if (iFieldBlanks == 0) break;
    if (!StartsWithHexPrefix(pLine, pLF)) {
      LogTextMessageF(pLog, kInfo, "Invalid text line: %.*s", iLineLength, pLine);
      break;
    }
    SPartitionEntry entry;
    const char* p = ReadHex32(pLine + 2, pLF, entry.m_uOffset);
    // Reading *p is within bounds even when the number runs to the end of the line, because the LF
    // at pLF follows it.
    if (!p || *p != ' ') {
      LogTextMessageF(pLog, kInfo, "Invalid text line (offset): %.*s", iLineLength, pLine);
      break;
    }
    const char* pField2 = p + 1;
    const char* pField2End = iFieldBlanks >= 2 ? apField[1] : pLF;
    bool bSized = false;
    if (StartsWithHexPrefix(pField2, pLF)) {
      const char* q = ReadHex32(pField2 + 2, pLF, entry.m_uRegionSize);
      // A size may end the line, which is the erase-only form; otherwise a blank must follow.
      // "0x20000k" is therefore malformed and not a size followed by a name.
      if (!q || (q != pLF && *q != ' ')) {
        LogTextMessageF(pLog, kInfo, "Invalid text line (size): %.*s", iLineLength, pLine);
        break;
      }
      bSized = true;
    } else {
      entry.m_sImageName.assign(pField2, pField2End);
    }
    // Without a second blank there is no third field, and the empty name marks the region as erase
    // only.
    if (bSized && iFieldBlanks >= 2) {
      const char* pField3End = iFieldBlanks >= 3 ? apField[2] : pLF;
      entry.m_sImageName.assign(apField[1] + 1, pField3End);
    }
    vEntries.push_back(entry);
    pLine = pLF + 1;
  }
  return PTR_OK;
}

}  // namespace upg

const char* const CSoftwareUpgrade::kFlashDevice = "/dev/mtd5";

// Both buffers are allocated once at the full piece size and reused by signature checking,
// comparing and flashing, so their contents do not survive a call to another step.
CSoftwareUpgrade::CSoftwareUpgrade(int iHardwareVersion)
    : m_iHardwareVersion(iHardwareVersion), m_vPackageBuffer(PIECE_SIZE), m_vFlashBuffer(PIECE_SIZE) {}

// The explicit close matters for the order: members are destroyed in reverse order of declaration,
// which would free m_pGzip while m_pTar still holds a pointer to it.
CSoftwareUpgrade::~CSoftwareUpgrade() { CloseReaders(); }

// The carriage return without a line feed lets the next progress line overwrite this one on the
// console.
void CSoftwareUpgrade::UpdateBytesWritten(long long llBytes) {
  std::printf("Wrote 0x%06llX of 0x%06llX (%lld%%)\r", llBytes, m_llTotalBytes, Percent(llBytes, m_llTotalBytes));
}

void CSoftwareUpgrade::UpdateBytesErased(long long llBytes) {
  std::printf("Erased 0x%06llX of 0x%06llX (%lld%%)\r", llBytes, m_llTotalBytes, Percent(llBytes, m_llTotalBytes));
}

void CSoftwareUpgrade::UpdateBytesVerified(long long llBytes) {
  std::printf("Verified 0x%06llX of 0x%06llX (%lld%%)\r", llBytes, m_llTotalBytes,
              Percent(llBytes, m_llTotalBytes));
}

void CSoftwareUpgrade::UpdateComplete() {
  LogTextMessageF(mu::g_ptlTextLogger, kInfo, "Software upgrade complete.");
}

void CSoftwareUpgrade::UpdateFailure() { LogTextMessageF(mu::g_ptlTextLogger, kInfo, "Software upgrade failed!"); }

// Goes through the virtual slots, so an overriding class also sees the counters move back after a
// failed try.
void CSoftwareUpgrade::UpdateAllCounters() {
  UpdateBytesErased(m_llBytesErased);
  UpdateBytesWritten(m_llBytesWritten);
  UpdateBytesVerified(m_llBytesVerified);
}

// The TAR reader goes first because it reads through the gzip object. Calling this with nothing
// open does nothing, so each exit of Upgrade and the destructor can use it.
void CSoftwareUpgrade::CloseReaders() {
  if (m_pTar) (void)m_pTar->Close();
  if (m_pGzip) (void)m_pGzip->Close();
  m_pTar.reset();
  m_pGzip.reset();
}

// Refuses an empty name, which stands for an erase-only region and has no member in the package.
bool CSoftwareUpgrade::SeekToMember(const std::string& sName, unsigned long long& ullSize) {
  return m_pTar && !sName.empty() && m_pTar->SeekToFile(sName.c_str(), ullSize);
}

// A short read counts as a failure. A length of 0 succeeds without touching the archive, which
// covers empty members.
bool CSoftwareUpgrade::ReadPackage(void* pBuffer, int iLength) {
  return iLength == 0 || (m_pTar && m_pTar->Read(pBuffer, iLength) == iLength);
}

bool CSoftwareUpgrade::Upgrade(const char* szPath) {
  FUNC_STATE_ENTRY("SU::Up");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  m_ullFileSize = mu::FileSize(szPath);
  LogTextMessageF(pLog, kInfo, "Software upgrade from file \"%s\" of size %llu bytes.", szPath, m_ullFileSize);
  // Drops readers left from an earlier call before new ones are opened.
  CloseReaders();
  m_pGzip.reset(new CGZFile());
  const std::wstring wsPath(szPath, szPath + std::strlen(szPath));
  if (!m_pGzip->Open(wsPath.c_str(), CGZFile::FileMode(1))) {
    LogTextMessageF(pLog, kInfo, "Zip file open failure.");
    CloseReaders();
    return false;
  }
  m_pTar.reset(new CTAR());
  if (!m_pTar->OpenForReading(m_pGzip.get())) {
    LogTextMessageF(pLog, kInfo, "TAR file open failure.");
    CloseReaders();
    return false;
  }
  if (!ReadPartitionsFile()) {
    LogTextMessageF(pLog, kInfo, "Error reading partitions file.");
    CloseReaders();
    return false;
  }
  (void)m_Flash.Open(kFlashDevice);
  // Everything about the package is checked, its signature last, before
  // the first erase.
  if (!CalcTotalBytes() || !VerifySignature()) {
    CloseReaders();
    return false;
  }
  // The first step that changes the flash. Failures up to this point leave its contents as they
  // were.
  const bool bOk = FlashAllPartitions();
  CloseReaders();
  if (bOk)
    UpdateComplete();
  else
    UpdateFailure();
  return bOk;
}

bool CSoftwareUpgrade::ReadPartitionsFile() {
  FUNC_STATE_ENTRY("SU::RPF");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  unsigned long long ullSize = 0;
  if (!SeekToMember(kPartitionsMember, ullSize)) {
    LogTextMessageF(pLog, kInfo, "Could not seek to partitions file.");
    return false;
  }
  // A partition list is a few lines; a member past 1 MiB is no list.
  if (ullSize > (1u << 20)) {
    LogTextMessageF(pLog, kInfo, "Could not allocate memory space for partitions file.");
    return false;
  }
  // Kept as a member because VerifySignature hashes exactly these bytes, so the list that was
  // parsed is also the list that is signed.
  m_sPartitionsText.assign(static_cast<size_t>(ullSize), '\0');
  if (!ReadPackage(&m_sPartitionsText[0], static_cast<int>(ullSize))) {
    LogTextMessageF(pLog, kInfo, "Could not read partitions file.");
    return false;
  }
  upg::SPartitionsHeader header;
  std::vector<SPartitionEntry> vEntries;
  switch (upg::ParsePartitionsText(m_sPartitionsText.data(), m_sPartitionsText.size(), header, vEntries)) {
    case upg::PTR_NO_HEADER_END:
      LogTextMessageF(pLog, kInfo, "First partitions text line does not end");
      return false;
    case upg::PTR_BAD_HEADER:
      LogTextMessageF(pLog, kInfo, "Invalid internal partitions header.");
      return false;
    case upg::PTR_OK:
      break;
  }
  const int iOwnPlatform = upg::PlatformTypeOfHardware(m_iHardwareVersion);
  if (iOwnPlatform < 0) {
    LogTextMessageF(pLog, kInfo, "Unidentified self hardware platform (hwver %d).", m_iHardwareVersion);
    return false;
  }
  int iPlatform = -1;
  const std::wstring wsPlatform(header.m_sPlatform.begin(), header.m_sPlatform.end());
  // Refuses both a name the enumeration does not know and a known platform other than this unit's
  // own.
  if (!mu::EnumTextToValue(wsPlatform, g_HWSWPlatformTypesEnumeration, 24, iPlatform) ||
      iPlatform != iOwnPlatform) {
    LogTextMessageF(pLog, kInfo, "Invalid target platform: %s", header.m_sPlatform.c_str());
    return false;
  }
  LogTextMessageF(pLog, kInfo, "Device file version: %s ; Date: %s", header.m_sVersion.c_str(),
                  header.m_sDate.c_str());
  // Stored only after every check has passed; a refused list leaves the previous entries in place.
  m_vEntries.swap(vEntries);
  LogTextMessageF(pLog, kInfo, "Found %d partitions.", static_cast<int>(m_vEntries.size()));
  return true;
}

// Completes the entries as well as summing them: image sizes come from the package, and a region
// size of 0 becomes the image size. It goes on after an error so that the log names every entry
// that does not fit.
bool CSoftwareUpgrade::CalcTotalBytes() {
  ITextLogger* pLog = mu::g_ptlTextLogger;
  bool bOk = true;
  m_llTotalBytes = 0;
  const unsigned long long ullFlashSize = m_Flash.GetInfo().size;
  for (SPartitionEntry& entry : m_vEntries) {
    if (!entry.m_sImageName.empty()) {
      unsigned long long ullSize = 0;
      if (!SeekToMember(entry.m_sImageName, ullSize)) {
        LogTextMessageF(pLog, kInfo, "Failed to seek to file %s.", entry.m_sImageName.c_str());
        bOk = false;
        continue;
      }
      // Must come before the cast to 32 bits below, which would turn a size of 0x100000010 into
      // 0x10 and let the image pass as tiny.
      if (ullSize >= (1ull << 32)) {
        LogTextMessageF(pLog, kInfo, "File \"%s\" size (0x%llX) is larger than erase size (0x%lX)",
                        entry.m_sImageName.c_str(), ullSize, static_cast<unsigned long>(entry.m_uRegionSize));
        bOk = false;
        continue;
      }
      entry.m_uImageSize = static_cast<uint32_t>(ullSize);
      if (entry.m_uRegionSize == 0) entry.m_uRegionSize = entry.m_uImageSize;
      if (entry.m_uImageSize > entry.m_uRegionSize) {
        LogTextMessageF(pLog, kInfo, "File \"%s\" size (0x%llX) is larger than erase size (0x%lX)",
                        entry.m_sImageName.c_str(), ullSize, static_cast<unsigned long>(entry.m_uRegionSize));
        bOk = false;
      }
    }
    // Counts the region and not the image, matching how FlashAllPartitions advances: an image of
    // 0x30000 in a region of 0x40000 adds 0x40000.
    m_llTotalBytes += entry.m_uRegionSize;
    // In 64 bits: a 32-bit sum wraps and lets a region past the end pass.
    if (static_cast<unsigned long long>(entry.m_uOffset) + entry.m_uRegionSize > ullFlashSize) {
      LogTextMessageF(pLog, kInfo, "File \"%s\" does not fit from offset=0x%lX size=0x%lX",
                      entry.m_sImageName.c_str(), static_cast<unsigned long>(entry.m_uOffset),
                      static_cast<unsigned long>(entry.m_uRegionSize));
      bOk = false;
    }
  }
  return bOk;
}

bool CSoftwareUpgrade::VerifySignature() {
  FUNC_STATE_ENTRY("SU::VS");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  const std::vector<upg::CPublicKey> vKeys = upg::LoadUpgradeKeys();
  // With no keys loaded the check fails, so a unit without keys accepts no package.
  bool bOk = !vKeys.empty();
  if (!bOk) LogTextMessageF(pLog, kInfo, "No software upgrade keys in \"%s\".", upg::kUpgradeKeysPath);
  uint8_t abySignature[upg::ED25519_SIGNATURE_SIZE];
  unsigned long long ullSize = 0;
  if (bOk)
    bOk = SeekToMember(upg::kSignatureMember, ullSize) && ullSize == sizeof(abySignature) &&
          ReadPackage(abySignature, sizeof(abySignature));
  upg::CSha512 digest;
  // The hash covers the list text first, then the images in list order, with erase-only entries
  // adding nothing. Whatever signs a package has to use the same order, and image names are
  // covered through the list text.
  digest.Update(m_sPartitionsText.data(), m_sPartitionsText.size());
  for (const SPartitionEntry& entry : m_vEntries) {
    if (!bOk) break;
    if (entry.m_sImageName.empty()) continue;
    // Relies on CalcTotalBytes having filled m_uImageSize; without that call every non-empty image
    // would fail here.
    bOk = SeekToMember(entry.m_sImageName, ullSize) && ullSize == entry.m_uImageSize;
    for (unsigned long long ullDone = 0; bOk && ullDone < ullSize;) {
      const int iPiece = static_cast<int>(std::min<unsigned long long>(PIECE_SIZE, ullSize - ullDone));
      bOk = ReadPackage(m_vPackageBuffer.data(), iPiece);
      // After a failed read the buffer is still hashed, but bOk then ends both loops and the
      // digest is never compared with the signature.
      digest.Update(m_vPackageBuffer.data(), static_cast<size_t>(iPiece));
      ullDone += static_cast<unsigned long long>(iPiece);
    }
  }
  uint8_t abyDigest[upg::SHA512_DIGEST_SIZE];
  digest.Final(abyDigest);
  if (bOk) bOk = upg::VerifyDigestSignature(vKeys, abyDigest, abySignature);
  if (!bOk) LogTextMessageF(pLog, kInfo, "Invalid software upgrade signature.");
  return bOk;
}

// A region that fails all its tries does not stop the others; the remaining regions are still
// brought up to date and the result is false.
bool CSoftwareUpgrade::FlashAllPartitions() {
  bool bAllOk = true;
  for (size_t i = 0; i < m_vEntries.size(); ++i) {
    const SPartitionEntry& entry = m_vEntries[i];
    // At the top of each round the three counters are equal, so one of them can serve as the base
    // to return to.
    const long long llBase = m_llBytesVerified;
    bool bDone = false;
    for (int iTry = 0; iTry < MAX_TRIES && !bDone; ++iTry) {
      bool bSame = false;
      // A region that already matches is neither erased nor written. This also holds on a retry,
      // where a region that turns out to match counts as done.
      bDone = CompareFileWithPartition(entry, bSame) && (bSame || FlashPartition(entry));
      if (!bDone) {
        // A failed try may have advanced each counter by a different amount; without this reset
        // the next try would count the same bytes twice.
        m_llBytesErased = m_llBytesWritten = m_llBytesVerified = llBase;
        UpdateAllCounters();
      }
    }
    if (!bDone) {
      LogTextMessageF(mu::g_ptlTextLogger, kInfo, "Failed to flash partition #%d (\"%s\") after %d tries.",
                      static_cast<int>(i), entry.m_sImageName.c_str(), MAX_TRIES);
      bAllOk = false;
      continue;
    }
    // Snaps the counters to the region size, since erasing counts whole blocks and writing counts
    // image bytes. With blocks of 0x20000, a region of 0x30000 counts 0x40000 erased until it is
    // corrected here.
    m_llBytesErased = m_llBytesWritten = m_llBytesVerified = llBase + entry.m_uRegionSize;
    UpdateAllCounters();
  }
  return bAllOk;
}

// The return value says whether the comparison could be made, bSame what it found. Only the
// image's own bytes are compared; the rest of a larger region is not looked at.
bool CSoftwareUpgrade::CompareFileWithPartition(const SPartitionEntry& entry, bool& bSame) {
  static const char* const kFunction = "bool CSoftwareUpgrade::CompareFileWithPartition(const SPartitionEntry&, bool&)";
  ITextLogger* pLog = mu::g_ptlTextLogger;
  bSame = false;
  // An erase-only region has nothing to compare with, so it is reported as different and goes on
  // to be erased.
  if (entry.m_sImageName.empty()) return true;
  unsigned long long ullSize = 0;
  if (!SeekToMember(entry.m_sImageName, ullSize)) {
    LogTextMessageF(pLog, kInfo, "Failed to seek to file %s", entry.m_sImageName.c_str());
    return false;
  }
  if (static_cast<unsigned long long>(entry.m_uOffset) + ullSize > m_Flash.GetInfo().size) {
    LogTextMessageF(pLog, kInfo, "File %s does not fit to flash partition.", entry.m_sImageName.c_str());
    return false;
  }
  if (!m_Flash.SetStartAddress(static_cast<int>(entry.m_uOffset))) return false;
  const long long llVerifiedBefore = m_llBytesVerified;
  bool bDiffers = false;
  for (unsigned long long ullDone = 0; ullDone < ullSize && !bDiffers;) {
    const int iPiece = static_cast<int>(std::min<unsigned long long>(PIECE_SIZE, ullSize - ullDone));
    if (!ReadPackage(m_vPackageBuffer.data(), iPiece)) {
      LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: Could not read %d bytes from file %s offset %llu: res=%d",
                      kFunction, iPiece, entry.m_sImageName.c_str(), ullDone, -1);
      return false;
    }
    if (!m_Flash.Read(m_vFlashBuffer.data(), iPiece)) {
      LogTextMessageF(pLog, IBaseLogger::Error,
                      "Error in %s: Could not read from partition matching file %s offset %llu.", kFunction,
                      entry.m_sImageName.c_str(), ullDone);
      // A flash read error counts as a difference, not as a failure, so the region is rewritten. A
      // package read error above fails the try, since there would be nothing to write.
      bDiffers = true;
      break;
    }
    if (std::memcmp(m_vPackageBuffer.data(), m_vFlashBuffer.data(), static_cast<size_t>(iPiece)) != 0) {
      bDiffers = true;
      break;
    }
    std::printf("Compared 0x%06llX out of 0x%06llX (%lld%%)\r", ullDone, ullSize,
                Percent(static_cast<long long>(ullDone), static_cast<long long>(ullSize)));
    ullDone += static_cast<unsigned long long>(iPiece);
    m_llBytesVerified += iPiece;
    UpdateBytesVerified(m_llBytesVerified);
  }
  if (!bDiffers) {
    bSame = true;
    LogTextMessageF(pLog, kInfo, "Parition verified with file %s.", entry.m_sImageName.c_str());
    return true;
  }
  LogTextMessageF(pLog, kInfo, "File %s is different than partition.", entry.m_sImageName.c_str());
  // Takes back the bytes counted before the difference, because FlashPartition counts the whole
  // image again when it verifies.
  m_llBytesVerified = llVerifiedBefore;
  UpdateBytesVerified(m_llBytesVerified);
  return true;
}

// Erases, writes and reads back one region, seeking to the image twice: once for writing and once
// for verifying. Any failure returns at once and leaves the region partly done; FlashAllPartitions
// then starts it over from the comparison.
bool CSoftwareUpgrade::FlashPartition(const SPartitionEntry& entry) {
  static const char* const kFunction = "bool CSoftwareUpgrade::FlashPartition(const SPartitionEntry&)";
  FUNC_STATE_ENTRY("SW::FP");
  const char* szFileName = entry.m_sImageName.c_str();
  uint32_t uiOffset = entry.m_uOffset;
  unsigned long long uiFileSize = 0;
  FUNC_STATE_PARAM(szFileName);
  FUNC_STATE_PARAM(uiOffset);
  FUNC_STATE_PARAM(uiFileSize);
  ITextLogger* pLog = mu::g_ptlTextLogger;
  const bool bNamed = !entry.m_sImageName.empty();
  unsigned long long ullRegion = entry.m_uRegionSize;
  if (bNamed) {
    if (!SeekToMember(entry.m_sImageName, uiFileSize)) {
      LogTextMessageF(pLog, kInfo, "Could not seek to file %s.", szFileName);
      return false;
    }
    if (ullRegion == 0) ullRegion = uiFileSize;
  } else {
    // Gives an erase-only region a size for the fit check below; nothing is written for it.
    uiFileSize = ullRegion;
  }
  const mtd_info_user& info = m_Flash.GetInfo();
  // The larger of the two sizes has to fit, as the region is erased and the image written. An
  // erase size of 0 is refused because the block count divides by it.
  if (static_cast<unsigned long long>(uiOffset) + std::max(uiFileSize, ullRegion) > info.size ||
      info.erasesize == 0) {
    LogTextMessageF(pLog, kInfo, "File \"%s\" does not fit from offset=0x%lX size=0x%llX", szFileName,
                    static_cast<unsigned long>(uiOffset), ullRegion);
    return false;
  }

  // Rounds up, since flash is erased in whole blocks: 0x30000 bytes with blocks of 0x20000 take 2
  // blocks, and the last one is erased in full.
  const unsigned long long ullBlocks = (ullRegion + info.erasesize - 1) / info.erasesize;
  LogTextMessageF(pLog, kInfo, "Erasing flash: Initial Offset = 0x%06X ; Blocks = %d", uiOffset,
                  static_cast<int>(ullBlocks));
  for (unsigned long long i = 0; i < ullBlocks; ++i) {
    if (!m_Flash.EraseBlock(static_cast<int>(uiOffset + i * info.erasesize))) return false;
    m_llBytesErased += info.erasesize;
    UpdateBytesErased(m_llBytesErased);
  }
  if (!bNamed) return true;

  std::printf("\n");
  LogTextMessageF(pLog, kInfo, "Writing file to flash: File=%s ; Size=0x%06llX ; Offset=0x%06X", szFileName,
                  uiFileSize, uiOffset);
  // Write takes no address, so the position set here carries through the whole loop.
  if (!m_Flash.SetStartAddress(static_cast<int>(uiOffset))) return false;
  // The last piece goes out in whole write units, padded with the erased value.
  const unsigned long long ullUnit = std::clamp<unsigned long long>(info.writesize, 1, PIECE_SIZE);
  for (unsigned long long ullDone = 0; ullDone < uiFileSize;) {
    const int iPiece = static_cast<int>(std::min<unsigned long long>(PIECE_SIZE, uiFileSize - ullDone));
    if (!ReadPackage(m_vPackageBuffer.data(), iPiece)) {
      LogTextMessageF(pLog, kInfo, "Failed to read from TAR file.");
      return false;
    }
    // With a write unit of 2048, a last piece of 5000 bytes goes out as 6144, the final 1144 bytes
    // being 0xFF. The unit is at least 1, so a reported write size of 0 does not divide by zero.
    const int iRounded = static_cast<int>((static_cast<unsigned long long>(iPiece) + ullUnit - 1) / ullUnit * ullUnit);
    std::fill(m_vPackageBuffer.begin() + iPiece, m_vPackageBuffer.begin() + iRounded, 0xFF);
    if (!m_Flash.Write(m_vPackageBuffer.data(), iRounded)) return false;
    ullDone += static_cast<unsigned long long>(iPiece);
    // Counts image bytes without the padding, so the counter stays comparable with the image size.
    m_llBytesWritten += iPiece;
    UpdateBytesWritten(m_llBytesWritten);
  }

  std::printf("\n");
  unsigned long long ullAgain = 0;
  // Both sides go back to their start: the flash to the region's offset and the package to the
  // beginning of the image.
  if (!m_Flash.SetStartAddress(static_cast<int>(uiOffset))) return false;
  if (!SeekToMember(entry.m_sImageName, ullAgain) || ullAgain != uiFileSize) {
    LogTextMessageF(pLog, kInfo, "Could not seek to file %s.", szFileName);
    return false;
  }
  LogTextMessageF(pLog, kInfo, "Verifying flash.");
  for (unsigned long long ullDone = 0; ullDone < uiFileSize;) {
    const int iPiece = static_cast<int>(std::min<unsigned long long>(PIECE_SIZE, uiFileSize - ullDone));
    if (!ReadPackage(m_vPackageBuffer.data(), iPiece)) {
      LogTextMessageF(pLog, kInfo, "Failed to read from TAR file.");
      return false;
    }
    if (!m_Flash.Read(m_vFlashBuffer.data(), iPiece)) return false;
    // Compares what the flash returns with a fresh read of the package, not with the buffer that
    // was written. The padding after the image is not checked.
    if (std::memcmp(m_vPackageBuffer.data(), m_vFlashBuffer.data(), static_cast<size_t>(iPiece)) != 0) {
      LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: Verification failed.", kFunction);
      return false;
    }
    ullDone += static_cast<unsigned long long>(iPiece);
    m_llBytesVerified += iPiece;
    UpdateBytesVerified(m_llBytesVerified);
  }
  std::printf("\n");
  return true;
}
