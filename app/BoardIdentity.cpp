// The board's identity: platform table, factory identifier, device id,
// product name, SMS command code, codec SDK start and initial operation mode.
#include "app/BoardIdentity.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"

namespace board {

namespace {

// Versions 2 to 13 have consecutive platform types.
constexpr EHWSWPlatformType Revaraz(int iHWVersion) {
  // Version 2 gives HSP_LINUX_REVARAZ_V2 itself and version 13 the value eleven above it. Versions
  // 0 and 1 lie outside this run and are written out in the table.
  return static_cast<EHWSWPlatformType>(HSP_LINUX_REVARAZ_V2 + iHWVersion - 2);
}

// Indexed directly by hardware version, so the rows must stay in order without gaps. The texts are
// literals, so a copied row stays valid for the life of the program.
const SBoardPlatform g_BoardPlatforms[MAX_HW_VERSION + 1] = {
    {HSP_UNDEFINED, L"", L""},
    {HSP_LINUX_REVARAZ, L"Kestrel-1", L"HQ4TR"},
    {Revaraz(2), L"Kestrel-2", L"BN7WKD"},
    {Revaraz(3), L"Kestrel-3", L"ZU3PM"},
    {Revaraz(4), L"Lumen-1", L"CW2RF"},
    {Revaraz(5), L"Kestrel-5", L"TJ8NE"},
    {Revaraz(6), L"Kestrel-6", L"RM5YB"},
    {Revaraz(7), L"Kestrel-7", L"FA9KQS"},
    {Revaraz(8), L"Kestrel-8", L"PD4HXC"},
    {Revaraz(9), L"Kestrel-9", L"UY6TGL"},
    {Revaraz(10), L"Kestrel-10", L"SE3VQM"},
    {Revaraz(11), L"Lumen-2", L"CW2RG"},
    {Revaraz(12), L"Kestrel-12", L"NX7JDA"},
    {Revaraz(13), L"Kestrel-13", L"KB9ZRH"},
};

constexpr int DEVICE_ID_FALLBACK = 100;

// Where the identifier blocks are, and how they are laid out.
constexpr int ID_BYTES = 16;
constexpr int V1_ID_BYTES = 8;
constexpr int BLOCKS_OFFSET = 237;
// Both layouts divide this size exactly: 16 blocks of 32 bytes, or 8 blocks of 64. A change here
// has to keep count times stride within it.
constexpr int BLOCKS_SIZE = 512;
constexpr int DUMP_LIMIT = 2048;

struct SIdLayout {
  int m_iStep;      // between the identifier's bytes
  int m_iDistance;  // from a byte to its complement
  int m_iStride;    // between blocks
  int m_iCount;     // blocks
};

// In version 10, identifier byte i is at 2i and its complement at 2i + 32, so the last pair sits
// at 30 and 62 of a 64-byte block. Elsewhere they are at i and i + 16, ending at 15 and 31 of 32.
SIdLayout GetIdLayout(int iHWVersion) {
  if (iHWVersion == 10) return {2, 32, 64, 8};
  return {1, 16, 32, 16};
}

// A warning to the logger, or to standard error while there is none.
void Warn(ITextLogger* pLog, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
void Warn(ITextLogger* pLog, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  if (pLog) {
    // A logger that does not take warnings drops the message; standard error is used only when
    // there is no logger at all.
    if (mu::IsLoggerAccepting(pLog, IBaseLogger::Warning)) pLog->LogMessageV(IBaseLogger::Warning, szFormat, args);
  } else {
    vfprintf(stderr, szFormat, args);
    fputc('\n', stderr);
  }
  va_end(args);
}

// Closes the area on every exit path.
class CAreaSession {
 public:
  // Constructed once Open has reported success, so the returns that follow need no Close of their
  // own. It holds a reference, so the area must outlive it.
  explicit CAreaSession(IFactoryArea& area) : m_Area(area) {}
  ~CAreaSession() { m_Area.Close(); }
  CAreaSession(const CAreaSession&) = delete;
  CAreaSession& operator=(const CAreaSession&) = delete;

 private:
  IFactoryArea& m_Area;
};

// Up to 8 hex digits from the start of the text, stopping at the first
// character that is none; 0 when there is none.
uint32_t ParseHex8(const wchar_t* wsz, size_t nLength) {
  // Eight digits of four bits fill the 32-bit value exactly, so no digit is shifted out. "1Fg"
  // gives 0x1F, or 31. A result of 0 can mean either zeros or no digits, and DeriveDeviceID treats
  // both alike.
  uint32_t uValue = 0;
  for (size_t i = 0; i < nLength && i < 8; ++i) {
    const wchar_t wc = wsz[i];
    int iDigit;
    if (wc >= L'0' && wc <= L'9')
      iDigit = wc - L'0';
    else if (wc >= L'a' && wc <= L'f')
      iDigit = wc - L'a' + 10;
    else if (wc >= L'A' && wc <= L'F')
      iDigit = wc - L'A' + 10;
    else
      break;
    uValue = (uValue << 4) | static_cast<uint32_t>(iDigit);
  }
  return uValue;
}

}  // namespace

bool GetBoardPlatform(int iHWVersion, SBoardPlatform& row) {
  // The range is checked before the table is indexed, and a refused version leaves the caller's
  // row as it was.
  if (iHWVersion < MIN_HW_VERSION || iHWVersion > MAX_HW_VERSION) return false;
  row = g_BoardPlatforms[iHWVersion];
  return true;
}

void SetDefaultProductName(int iHWVersion, CCaptureDeviceConfiguration& config) {
  FUNC_STATE_ENTRY("DCD::SDPN");
  FUNC_STATE_PARAM(iHWVersion);
  SBoardPlatform row{};
  // The condition fills the row before its model name is read. Version 0 is inside the table, so
  // it yields an empty name rather than "Unknown".
  config.m_wsProductName = GetBoardPlatform(iHWVersion, row) ? row.m_wszModelName : L"Unknown";
}

// Opens the area, reads either the short version 1 identifier or the whole set of blocks, and
// assigns wsID only once a complete identifier has been formed, so a failure leaves the caller's
// text alone.
bool GetFlashFactoryID(int iHWVersion, IFactoryArea& area, std::wstring& wsID, ITextLogger* pLog) {
  FUNC_STATE_ENTRY("DCD::GFFID");
  FUNC_STATE_PARAM(iHWVersion);
  const std::string sPath = area.GetPath();
  int iError = 0;
  switch (area.Open(iError)) {
    case IFactoryArea::FAO_OK:
      break;
    case IFactoryArea::FAO_OPEN_FAILED:
      Warn(pLog, "Failed to open MTD device %s: (%d) %s", sPath.c_str(), iError, strerror(iError));
      return false;
    case IFactoryArea::FAO_SELECT_FAILED:
    default:
      Warn(pLog, "Failed to select factory space from MTD device %s: (%d) %s", sPath.c_str(), iError,
           strerror(iError));
      return false;
  }
  CAreaSession session(area);

  if (iHWVersion == 1) {
    unsigned char abID[V1_ID_BYTES];
    const int iRead = area.ReadAt(0, abID, V1_ID_BYTES, iError);
    // A short read counts as a failure too; it is logged with errno 0, since iError is reported
    // only for a negative result.
    if (iRead != V1_ID_BYTES) {
      Warn(pLog, "HW ID read failed - ret=%d errno=%d.", iRead, iRead < 0 ? iError : 0);
      return false;
    }
    std::string sHex;
    mu::BufferToHex(abID, V1_ID_BYTES, mu::eLetterCaseLower, sHex);
    // Hex digits are plain ASCII, so widening them one character at a time is enough.
    wsID.assign(sHex.begin(), sHex.end());
    return true;
  }

  unsigned char abBlocks[BLOCKS_SIZE];
  const int iRead = area.ReadAt(BLOCKS_OFFSET, abBlocks, BLOCKS_SIZE, iError);
  if (iRead != BLOCKS_SIZE) {
    Warn(pLog, "HW ID read failed - ret=%d errno=%d.", iRead, iRead < 0 ? iError : 0);
    return false;
  }
  const SIdLayout layout = GetIdLayout(iHWVersion);
  for (int iBlock = 0; iBlock < layout.m_iCount; ++iBlock) {
    const unsigned char* pBlock = abBlocks + iBlock * layout.m_iStride;
    unsigned char abID[ID_BYTES];
    bool bValid = true;
    for (int i = 0; i < ID_BYTES && bValid; ++i) {
      const int iAt = i * layout.m_iStep;
      abID[i] = pBlock[iAt];
      // A byte and its complement XOR to 0xFF, as 0x3A and 0xC5 do. A block filled with one
      // repeated value, such as erased flash at 0xFF, gives 0 and is rejected. The loop stops at
      // the first mismatch.
      bValid = (pBlock[iAt] ^ pBlock[iAt + layout.m_iDistance]) == 0xFF;
    }
    // A damaged block is passed over and the next tried; the first valid one wins, without being
    // compared with those after it.
    if (!bValid) continue;
    std::string sHex;
    mu::BufferToHex(abID, ID_BYTES, mu::eLetterCaseUpper, sHex);
    wsID.assign(sHex.begin(), sHex.end());
    return true;
  }

  char szDump[DUMP_LIMIT + 1];
  const int iDump = mu::HexDump(abBlocks, BLOCKS_SIZE, szDump, sizeof(szDump));
  // The precision limits the output to the length HexDump returned.
  Warn(pLog, "No hardware ID recognized. Buffer=\r\n%.*s", iDump, szDump);
  return false;
}

// Takes eight characters from one end of the identifier and falls back to the other end if they
// parse to 0. For 9 to 15 characters the two ranges overlap.
int DeriveDeviceID(int iHWVersion, const std::wstring& wsHardwareID) {
  const size_t nLength = wsHardwareID.size();
  if (nLength < 9) return DEVICE_ID_FALLBACK;
  const wchar_t* wszFirst = wsHardwareID.c_str();
  const wchar_t* wszLast = wszFirst + nLength - 8;
  uint32_t uValue;
  if (iHWVersion == 1) {
    uValue = ParseHex8(wszLast, 8);
    if (uValue == 0) uValue = ParseHex8(wszFirst, 8);
  } else {
    uValue = ParseHex8(wszFirst, 8);
    if (uValue == 0) uValue = ParseHex8(wszLast, 8);
  }
  // Read as signed and made positive; 0 and 0x80000000 have no positive form.
  int64_t llValue = static_cast<int32_t>(uValue);
  if (llValue < 0) llValue = -llValue;
  if (llValue <= 0 || llValue > INT32_MAX) return DEVICE_ID_FALLBACK;
  return static_cast<int>(llValue);
}

// The hardware identifier must already be in the configuration, otherwise the id is the fallback
// 100. The three records get the same value and should be changed together.
int SetDefaultDeviceID(int iHWVersion, CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status,
                       CCaptureDeviceRules& rules) {
  FUNC_STATE_ENTRY("DCD::SDDID");
  FUNC_STATE_PARAM(iHWVersion);
  const int iID = DeriveDeviceID(iHWVersion, config.m_wsHardwareID);
  config.m_iDeviceID = iID;
  status.m_iDeviceID = iID;
  rules.m_iDeviceID = iID;
  return iID;
}

std::wstring MakeDefaultSMSCommandCode() {
  unsigned char abCode[4];
  // Without random bytes the result is empty, which the caller takes as failure, instead of a
  // predictable code.
  if (!CRandomizer::GetSecretBytes(abCode, sizeof(abCode))) return std::wstring();
  std::string sHex;
  mu::BufferToHex(abCode, sizeof(abCode), mu::eLetterCaseUpper, sHex);
  return std::wstring(sHex.begin(), sHex.end());
}

// A code already present is never replaced. False covers both that case and a failed generator,
// and in either one the configuration is unchanged.
bool SetDefaultSMSCommandCode(CCaptureDeviceConfiguration& config) {
  if (!config.m_wsSMSCommandAuthCode.empty()) return false;
  std::wstring wsCode = MakeDefaultSMSCommandCode();
  if (wsCode.empty()) return false;
  config.m_wsSMSCommandAuthCode = std::move(wsCode);
  return true;
}

int InitSDKFeatures(ICodecSdk& sdk, ITextLogger* pLog) {
  FUNC_STATE_ENTRY("DCD::InSDKF");
  int iFailures = 0;
  FUNC_STATE_PARAM(iFailures);
  // The runtime and engine are started before the table's steps, which then run in the order
  // listed.
  sdk.StartRuntimeAndEngine();

  struct SStep {
    int (ICodecSdk::*m_pfnStep)();
    const char* m_szFailure;
  };
  // Each text must hold exactly one %d for the step's result. The member pointers name virtual
  // methods, so the call reaches the implementation of the object passed in.
  static const SStep s_Steps[] = {
      {&ICodecSdk::InitContiguousMemory, "CMEM initialization failed: %d"},
      {&ICodecSdk::InitResourceManager, "RMAN initialization failed: %d"},
      {&ICodecSdk::RegisterEdma3Protocol, "EDMA3 Protocol Registration Failed: %d"},
      {&ICodecSdk::RegisterVicpProtocol, "VICP Protocol Registration Failed: %d"},
      {&ICodecSdk::RegisterHdvicpProtocol, "VICP Protocol Registration Failed: %d"},
      {&ICodecSdk::RegisterMemtcmProtocol, "MEMTCM Protocol Registration Failed: %d"},
  };
  for (const SStep& step : s_Steps) {
    const int iResult = (sdk.*step.m_pfnStep)();
    if (iResult == 0) continue;
    ++iFailures;
    LogTextMessageF(pLog, IBaseLogger::Warning, step.m_szFailure, iResult);
  }
  if (iFailures == 0)
    LogTextMessageF(pLog, IBaseLogger::Status, "SDK initialization success!");
  else
    LogTextMessageF(pLog, IBaseLogger::Warning, "SDK initialization: %d failures!", iFailures);

  // Done after the steps and even when some failed. The routed lines go through LogCodecTrace to
  // the global logger, not to pLog.
  sdk.RouteTrace("*=67");
  return iFailures;
}

void LogCodecTrace(const char* szFormat, ...) {
  ITextLogger* pLog = mu::g_ptlTextLogger;
  // Checked before the argument list is started, so a refused line costs no formatting and the
  // early return needs no va_end.
  if (!mu::IsLoggerAccepting(pLog, IBaseLogger::Warning)) return;
  va_list args;
  va_start(args, szFormat);
  pLog->LogMessageV(IBaseLogger::Warning, szFormat, args);
  va_end(args);
}

// Only describes the start actions; carrying them out is left to the caller. The toggle count
// tells the modes apart: 1 for broadcast recording, 2 for offline recording, 3 for low power.
SOperationModeStart InitDeviceOperationMode(int iActionButtonPin, CCaptureDeviceRules& rules,
                                            EDeviceOperationMode& eMode) {
  FUNC_STATE_ENTRY("DCD::IDOM");
  FUNC_STATE_PARAM(iActionButtonPin);
  SOperationModeStart start;
  if (iActionButtonPin < 0) {
    rules.EnableLocalControl(false);
    return start;
  }
  rules.EnableLocalControl(true);
  eMode = rules.GetInitialDeviceOperationMode();
  switch (eMode) {
    case DOM_BROADCAST_RECORDING:
      start.m_bScheduleLocalRecording = true;
      start.m_iNotificationToggles = 1;
      break;
    case DOM_OFFLINE_RECORDING:
      start.m_bScheduleLocalRecording = true;
      start.m_iNotificationToggles = 2;
      break;
    case DOM_LOW_POWER:
      start.m_bClearRecorderEntries = true;
      start.m_bShowNotRecording = true;
      start.m_iNotificationToggles = 3;
      break;
    case DOM_ONLINE:
    case DOM_OFFLINE:
    // Online, offline and unlisted modes are still stored in eMode but ask for no action, so the
    // result keeps its defaults.
    default:
      break;
  }
  return start;
}

}  // namespace board
