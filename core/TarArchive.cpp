// CTAR: TAR archives over the file interfaces (see TarArchive.h).
#include "core/TarArchive.h"

#include <climits>
#include <cstring>
#include <vector>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"

namespace {

// Header field offsets and sizes.
const int NAME_OFFSET = 0;
const int MODE_OFFSET = 100;
const int OWNER_OFFSET = 108;
const int GROUP_OFFSET = 116;
const int SIZE_OFFSET = 124;
const int SIZE_LENGTH = 12;
const int TIME_OFFSET = 136;
const int CHECKSUM_OFFSET = 148;
const int CHECKSUM_LENGTH = 8;
const int TYPE_OFFSET = 156;

// Sizes from here on need the binary form of the size field.
const unsigned long long BINARY_SIZE_FROM = 1ULL << 33;
// 11 octal digits.
const long long MAX_OCTAL_TIME = 077777777777LL;
// Far beyond any real entry, and small enough that position arithmetic
// cannot overflow.
const unsigned long long MAX_ENTRY_SIZE = 1ULL << 62;

// Fields and types of the later header formats, for reading.
const int MAGIC_OFFSET = 257;
const int PREFIX_OFFSET = 345;
const int PREFIX_LENGTH = 155;
const char GNU_LONG_NAME = 'L';
const char GNU_LONG_LINK = 'K';
const char PAX_HEADER = 'x';
const char PAX_GLOBAL_HEADER = 'g';
const char SOLARIS_PAX_HEADER = 'X';
// Long names and extended headers are read whole; no real one comes near.
const unsigned long long MAX_META_SIZE = 1ULL << 20;

unsigned long long RoundUpToBlock(unsigned long long ullSize) {
  return (ullSize + CTAR::TAR_BLOCK_SIZE - 1) / CTAR::TAR_BLOCK_SIZE * CTAR::TAR_BLOCK_SIZE;
}

// The size field of a header read from an archive: octal digits (leading
// blanks allowed) up to a zero byte, a blank or the end of the field, or
// the binary form (first byte 0x80, big-endian). False for anything else,
// including binary values too large to be a real size.
bool ParseHeaderSize(const unsigned char* pHeader, unsigned long long& ullSize) {
  const unsigned char* pField = pHeader + SIZE_OFFSET;
  if (pField[0] & 0x80) {
    if (pField[0] != 0x80 || pField[1] != 0 || pField[2] != 0 || pField[3] != 0) return false;
    const unsigned long long ullValue = mu::EightBytesToIntBE(pField + 4);
    if (ullValue > MAX_ENTRY_SIZE) return false;
    ullSize = ullValue;
    return true;
  }
  int i = 0;
  while (i < SIZE_LENGTH && pField[i] == ' ') i++;
  unsigned long long ullValue = 0;
  for (; i < SIZE_LENGTH; i++) {
    const unsigned char c = pField[i];
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7') return false;
    ullValue = ullValue * 8 + (c - '0');
  }
  // Anything after the end mark must be a blank or a zero byte.
  for (; i < SIZE_LENGTH; i++) {
    if (pField[i] != 0 && pField[i] != ' ') return false;
  }
  ullSize = ullValue;
  return true;
}

// Reads exactly iLength bytes unless the data ends or fails.
int ReadFull(IFileReader* pReader, unsigned char* pBuffer, int iLength) {
  int iDone = 0;
  while (iDone < iLength) {
    const int iRead = pReader->Read(pBuffer + iDone, iLength - iDone);
    if (iRead <= 0 || iRead > iLength - iDone) break;
    iDone += iRead;
  }
  return iDone;
}

// A block of zeros ends the archive (its writer adds two; GNU tar and
// Python's tarfile stop at the first).
bool IsZeroBlock(const unsigned char* pHeader) {
  for (int i = 0; i < CTAR::TAR_BLOCK_SIZE; i++) {
    if (pHeader[i] != 0) return false;
  }
  return true;
}

// The stored checksum (octal, leading blanks allowed, ended by a zero byte
// or a blank) equals the sum of the header with blanks in the checksum
// field, taken as unsigned or, as some old writers did, as signed bytes.
bool HasValidChecksum(const unsigned char* pHeader) {
  const unsigned char* pField = pHeader + CHECKSUM_OFFSET;
  int i = 0;
  while (i < CHECKSUM_LENGTH && pField[i] == ' ') i++;
  const int iFirstDigit = i;
  long lStored = 0;
  for (; i < CHECKSUM_LENGTH && pField[i] >= '0' && pField[i] <= '7'; i++) lStored = lStored * 8 + (pField[i] - '0');
  if (i == iFirstDigit) return false;
  for (; i < CHECKSUM_LENGTH; i++) {
    if (pField[i] != 0 && pField[i] != ' ') return false;
  }
  long lUnsigned = 0, lSigned = 0;
  for (int j = 0; j < CTAR::TAR_BLOCK_SIZE; j++) {
    const unsigned char b = (j >= CHECKSUM_OFFSET && j < CHECKSUM_OFFSET + CHECKSUM_LENGTH) ? ' ' : pHeader[j];
    lUnsigned += b;
    lSigned += static_cast<signed char>(b);
  }
  return lStored == lUnsigned || lStored == lSigned;
}

// A text field up to its first zero byte or its end.
std::string FieldText(const unsigned char* pField, int iLength) {
  const char* p = reinterpret_cast<const char*>(pField);
  return std::string(p, strnlen(p, static_cast<size_t>(iLength)));
}

// The entry name a header holds by itself: POSIX ustar (and pax) headers
// keep the leading folders of a long name in the prefix field; the GNU
// formats use those bytes for other things.
std::string HeaderName(const unsigned char* pHeader) {
  std::string sName = FieldText(pHeader + NAME_OFFSET, CTAR::TAR_NAME_SIZE);
  if (memcmp(pHeader + MAGIC_OFFSET, "ustar\0", 6) == 0) {
    const std::string sPrefix = FieldText(pHeader + PREFIX_OFFSET, PREFIX_LENGTH);
    if (!sPrefix.empty()) sName = sPrefix + "/" + sName;
  }
  return sName;
}

// What the headers before an entry (GNU long name, pax extended header)
// said about it.
struct SEntryOverrides {
  bool m_bHasName = false;
  std::string m_sName;
  bool m_bHasPaxPath = false;
  std::string m_sPaxPath;
  bool m_bHasPaxSize = false;
  unsigned long long m_ullPaxSize = 0;
};

// The records of a pax extended header: "<length> <key>=<value>\n", the
// length counting the whole record in decimal. "path" and "size" are taken
// (an empty path is an empty name, as GNU tar reads it); the rest is not
// needed to find an entry. False for a malformed record.
bool ParsePaxRecords(const std::string& sData, SEntryOverrides& overrides) {
  size_t nAt = 0;
  while (nAt < sData.size()) {
    size_t nDigitsEnd = nAt;
    unsigned long long ullLength = 0;
    while (nDigitsEnd < sData.size() && sData[nDigitsEnd] >= '0' && sData[nDigitsEnd] <= '9') {
      ullLength = ullLength * 10 + static_cast<unsigned long long>(sData[nDigitsEnd] - '0');
      if (ullLength > sData.size()) return false;
      nDigitsEnd++;
    }
    if (nDigitsEnd == nAt || nDigitsEnd >= sData.size() || sData[nDigitsEnd] != ' ') return false;
    if (ullLength > sData.size() - nAt || ullLength < nDigitsEnd - nAt + 3) return false;
    const size_t nEnd = nAt + static_cast<size_t>(ullLength);  // past the '\n'
    if (sData[nEnd - 1] != '\n') return false;
    const size_t nKey = nDigitsEnd + 1;
    const size_t nEquals = sData.find('=', nKey);
    if (nEquals == std::string::npos || nEquals >= nEnd - 1 || nEquals == nKey) return false;
    const std::string sKey = sData.substr(nKey, nEquals - nKey);
    const std::string sValue = sData.substr(nEquals + 1, nEnd - 1 - (nEquals + 1));
    if (sKey == "path") {
      overrides.m_bHasPaxPath = true;
      overrides.m_sPaxPath = sValue;
    } else if (sKey == "size") {
      overrides.m_bHasPaxSize = false;
      if (!sValue.empty()) {
        unsigned long long ullSize = 0;
        for (char c : sValue) {
          if (c < '0' || c > '9') return false;
          ullSize = ullSize * 10 + static_cast<unsigned long long>(c - '0');
          if (ullSize > MAX_ENTRY_SIZE) return false;
        }
        overrides.m_bHasPaxSize = true;
        overrides.m_ullPaxSize = ullSize;
      }
    }
    nAt = nEnd;
  }
  return true;
}

}  // namespace

CTAR::CTAR() : m_pReader(nullptr), m_pWriter(nullptr), m_ptlLogger(mu::g_ptlTextLogger) {
  memset(m_abyHeader, 0, sizeof(m_abyHeader));
}

CTAR::~CTAR() { Close(); }

bool CTAR::OpenForReading(IFileReader* pReader) {
  Close();
  m_pReader = pReader;
  return true;
}

bool CTAR::OpenForWriting(IFileWriter* pWriter) {
  Close();
  m_pWriter = pWriter;
  return true;
}

bool CTAR::Close() {
  m_pReader = nullptr;
  if (m_pWriter == nullptr) return true;
  FUNC_STATE_ENTRY("TAR::Cl");
  if (m_ptlLogger != nullptr) m_ptlLogger->LogMessage(IBaseLogger::Status, "Closing TAR file.");
  memset(m_abyHeader, 0, sizeof(m_abyHeader));
  bool bResult = m_pWriter->Write(m_abyHeader, TAR_BLOCK_SIZE) == TAR_BLOCK_SIZE;
  bResult = m_pWriter->Write(m_abyHeader, TAR_BLOCK_SIZE) == TAR_BLOCK_SIZE && bResult;
  bResult = m_pWriter->Flush() && bResult;
  m_pWriter = nullptr;
  return bResult;
}

bool CTAR::SeekToFile(char const* szName, unsigned long long& ullSize) {
  FUNC_STATE_ENTRY("TAR::STF");
  FUNC_STATE_PARAM(szName);
  if (m_pReader == nullptr || szName == nullptr) return false;
  const std::string sWanted(szName);
  if (sWanted.empty()) return false;
  if (!m_pReader->SetPosition(0)) return false;
  unsigned long long ullHeaderPosition = 0;
  FUNC_STATE_PARAM(ullHeaderPosition);
  SEntryOverrides overrides;
  for (;;) {
    if (ReadFull(m_pReader, m_abyHeader, TAR_BLOCK_SIZE) != TAR_BLOCK_SIZE) return false;
    if (IsZeroBlock(m_abyHeader)) return false;
    // A damaged header could send the search anywhere: it ends here.
    if (!HasValidChecksum(m_abyHeader)) return false;
    unsigned long long ullEntrySize = 0;
    if (!ParseHeaderSize(m_abyHeader, ullEntrySize)) return false;
    const char cType = static_cast<char>(m_abyHeader[TYPE_OFFSET]);
    if (cType == GNU_LONG_NAME || cType == GNU_LONG_LINK || cType == PAX_HEADER || cType == SOLARIS_PAX_HEADER ||
        cType == PAX_GLOBAL_HEADER) {
      // A header about the next entry, with its text as data.
      if (ullEntrySize > MAX_META_SIZE) return false;
      std::string sData(static_cast<size_t>(ullEntrySize), '\0');
      const int iSize = static_cast<int>(ullEntrySize);
      if (iSize > 0 && ReadFull(m_pReader, reinterpret_cast<unsigned char*>(&sData[0]), iSize) != iSize)
        return false;
      if (cType == GNU_LONG_NAME) {
        overrides.m_bHasName = true;
        overrides.m_sName = FieldText(reinterpret_cast<const unsigned char*>(sData.data()), iSize);
      } else if (cType == PAX_HEADER || cType == SOLARIS_PAX_HEADER) {
        if (!ParsePaxRecords(sData, overrides)) return false;
      }
    } else {
      if (overrides.m_bHasPaxSize) ullEntrySize = overrides.m_ullPaxSize;
      // The name as GNU tar lists it: a pax path before a GNU long name
      // before the header's own name (with its ustar prefix).
      const std::string sEntryName = overrides.m_bHasPaxPath ? overrides.m_sPaxPath
                                     : overrides.m_bHasName  ? overrides.m_sName
                                                             : HeaderName(m_abyHeader);
      overrides = SEntryOverrides();
      if (sEntryName == sWanted) {
        ullSize = ullEntrySize;
        return true;
      }
    }
    const unsigned long long ullNext = ullHeaderPosition + TAR_BLOCK_SIZE + RoundUpToBlock(ullEntrySize);
    if (ullNext > static_cast<unsigned long long>(LLONG_MAX) || !m_pReader->SetPosition(ullNext)) return false;
    ullHeaderPosition = ullNext;
  }
}

int CTAR::Read(void* pBuffer, int iLength) {
  if (m_pReader == nullptr) return -1;
  return m_pReader->Read(pBuffer, iLength);
}

bool CTAR::WriteHeaderEntry(std::string const& sName, long long llSize, int iType, long long llTime) {
  FUNC_STATE_ENTRY("TAR::WHE");
  FUNC_STATE_PARAM(llSize);
  FUNC_STATE_PARAM(iType);
  if (m_pWriter == nullptr) return false;
  if (m_ptlLogger != nullptr)
    m_ptlLogger->LogMessageF(IBaseLogger::Status, "Adding %s %s size %lld to TAR file.",
                             iType == TAR_TYPE_DIRECTORY ? "directory" : "file", sName.c_str(), llSize);
  // A cut name would stand for another entry: such a name is refused.
  if (sName.empty() || sName.size() > TAR_NAME_SIZE || sName.find('\0') != std::string::npos || llSize < 0) {
    if (m_ptlLogger != nullptr)
      m_ptlLogger->LogMessageF(IBaseLogger::Error, "Failed to write TAR header for %s.", sName.c_str());
    return false;
  }

  memset(m_abyHeader, 0, sizeof(m_abyHeader));
  char* pHeader = reinterpret_cast<char*>(m_abyHeader);
  memcpy(pHeader + NAME_OFFSET, sName.data(), sName.size());
  mu::SNPrintF(pHeader + MODE_OFFSET, 8, "%s", "0000777");
  mu::SNPrintF(pHeader + OWNER_OFFSET, 8, "%s", "0000000");
  mu::SNPrintF(pHeader + GROUP_OFFSET, 8, "%s", "0000000");
  const unsigned long long ullSize = static_cast<unsigned long long>(llSize);
  if (ullSize < BINARY_SIZE_FROM) {
    mu::SNPrintF(pHeader + SIZE_OFFSET, SIZE_LENGTH, "%011llo", ullSize);
  } else {
    m_abyHeader[SIZE_OFFSET] = 0x80;
    mu::IntToEightBytesBE(ullSize, m_abyHeader + SIZE_OFFSET + 4);
  }
  // Times outside what 11 octal digits hold are clamped.
  long long llFieldTime = llTime < 0 ? 0 : llTime;
  if (llFieldTime > MAX_OCTAL_TIME) llFieldTime = MAX_OCTAL_TIME;
  mu::SNPrintF(pHeader + TIME_OFFSET, 12, "%011llo", static_cast<unsigned long long>(llFieldTime));
  m_abyHeader[TYPE_OFFSET] = iType == TAR_TYPE_DIRECTORY ? '5' : '0';

  memset(m_abyHeader + CHECKSUM_OFFSET, ' ', CHECKSUM_LENGTH);
  unsigned int uiSum = 0;
  for (unsigned char b : m_abyHeader) uiSum += b;
  mu::SNPrintF(pHeader + CHECKSUM_OFFSET, 7, "%06o", uiSum);
  m_abyHeader[CHECKSUM_OFFSET + 7] = ' ';

  if (m_pWriter->Write(m_abyHeader, TAR_BLOCK_SIZE) == TAR_BLOCK_SIZE) return true;
  if (m_ptlLogger != nullptr)
    m_ptlLogger->LogMessageF(IBaseLogger::Error, "Failed to write TAR header for %s.", sName.c_str());
  return false;
}

bool CTAR::CopyFileData(IFileReader* pFile, unsigned long long ullSize, const std::string& sName) {
  FUNC_STATE_ENTRY("TAR::CFD");
  FUNC_STATE_PARAM(ullSize);
  bool bResult = true;
  unsigned long long ullWritten = 0;
  FUNC_STATE_PARAM(ullWritten);
  while (ullWritten < ullSize) {
    const unsigned long long ullLeft = ullSize - ullWritten;
    const int iAsk = ullLeft < TAR_BLOCK_SIZE ? static_cast<int>(ullLeft) : TAR_BLOCK_SIZE;
    const int iRead = pFile->Read(m_abyHeader, iAsk);
    if (iRead <= 0 || iRead > iAsk) {
      if (m_ptlLogger != nullptr)
        m_ptlLogger->LogMessageF(IBaseLogger::Error, "Failed to read %d bytes from %s: read %d bytes instead.",
                                 iAsk, sName.c_str(), iRead);
      bResult = false;
      break;
    }
    const int iWritten = m_pWriter->Write(m_abyHeader, iRead);
    if (iWritten > 0 && iWritten <= iRead) ullWritten += static_cast<unsigned long long>(iWritten);
    // A short write loses bytes in the middle of the entry: it fails too.
    if (iWritten != iRead) {
      if (m_ptlLogger != nullptr)
        m_ptlLogger->LogMessageF(IBaseLogger::Error, "Failed to write %d bytes from %s: wrote %d bytes instead.",
                                 iRead, sName.c_str(), iWritten);
      bResult = false;
      break;
    }
  }
  // Zeros up to the block boundary, also after a failed copy, so that the
  // next header stands where the size says.
  const unsigned long long ullEnd = RoundUpToBlock(ullSize);
  memset(m_abyHeader, 0, sizeof(m_abyHeader));
  while (ullWritten < ullEnd) {
    const unsigned long long ullLeft = ullEnd - ullWritten;
    const int iStep = ullLeft < TAR_BLOCK_SIZE ? static_cast<int>(ullLeft) : TAR_BLOCK_SIZE;
    const int iWritten = m_pWriter->Write(m_abyHeader, iStep);
    if (iWritten <= 0 || iWritten > iStep) {
      bResult = false;
      break;
    }
    ullWritten += static_cast<unsigned long long>(iWritten);
  }
  return bResult;
}

bool CTAR::AddFile(std::wstring const& wsBase, std::wstring const& wsRelative, std::wstring const& wsName,
                   bool bDirectory, bool bDelete) {
  FUNC_STATE_ENTRY("TAR::AF");
  const std::wstring wsFullPath = wsBase + wsRelative + wsName;
  const wchar_t* wszFullPath = wsFullPath.c_str();
  FUNC_STATE_PARAM(wszFullPath);
  FUNC_STATE_PARAM(bDirectory);
  if (m_pWriter == nullptr) return false;
  std::wstring wsArchiveName = wsRelative + wsName;

  unsigned long long ullChangeTime = 0, ullAccessTime = 0, ullModificationTime = 0;
  if (!mu::GetFileTimesByPath(wszFullPath, ullChangeTime, ullAccessTime, ullModificationTime)) return false;
  const long long llTime = static_cast<long long>(ullModificationTime);
  const std::string sFullPath = mu::WideStringToNarrow(wsFullPath);

  if (bDirectory) {
    std::wstring wsChildBase = wsBase;
    if (!wsArchiveName.empty()) {
      wsArchiveName += L'/';
      if (!WriteHeaderEntry(mu::WideStringToNarrow(wsArchiveName), 0, TAR_TYPE_DIRECTORY, llTime)) return false;
    } else {
      // The base folder itself: its content goes to the top of the archive.
      mu::AddFolderSeparator(wsChildBase);
    }
    bool bResult = true;
    std::vector<std::wstring> vFiles;
    if (mu::FindFiles(wszFullPath, L"*.*", vFiles) < 0) bResult = false;
    for (const std::wstring& wsFile : vFiles) {
      if (!AddFile(wsChildBase, wsArchiveName, wsFile, false, bDelete)) bResult = false;
    }
    std::vector<std::wstring> vDirectories;
    if (mu::FindSubDirectories(wszFullPath, vDirectories) < 0) bResult = false;
    for (const std::wstring& wsDirectory : vDirectories) {
      if (!AddFile(wsChildBase, wsArchiveName, wsDirectory, true, bDelete)) bResult = false;
    }
    // A directory whose content did not all make it keeps that content.
    if (bDelete && bResult) {
      LogTextMessageF(m_ptlLogger, IBaseLogger::Status, "Removing directory: %s", sFullPath.c_str());
      mu::DeleteDirectory(wszFullPath);
    }
    return bResult;
  }

  CFileAccess file;
  if (!file.Open(wszFullPath, CFileAccess::FM_ReadOnly)) return false;
  const unsigned long long ullSize = file.GetSize();
  if (wsArchiveName.empty()) {
    std::wstring wsFolder = wsBase;
    mu::RemoveLastFolderNameSection(wsFolder, wsArchiveName);
  }
  const std::string sArchiveName = mu::WideStringToNarrow(wsArchiveName);
  if (!WriteHeaderEntry(sArchiveName, static_cast<long long>(ullSize), TAR_TYPE_FILE, llTime)) return false;
  const bool bCopied = CopyFileData(&file, ullSize, sArchiveName);
  file.Close();
  // Only a file that is completely in the archive may go.
  if (bDelete && bCopied) {
    LogTextMessageF(m_ptlLogger, IBaseLogger::Status, "Deleting file: %s", sFullPath.c_str());
    mu::DeleteFilePath(wszFullPath);
  }
  return bCopied;
}

bool CTAR::AddFile(std::wstring const& wsBase, std::wstring const& wsName, bool bDirectory, bool bDelete) {
  if (m_pWriter == nullptr) return false;
  return AddFile(wsBase, std::wstring(), wsName, bDirectory, bDelete);
}
