// The board's diagnostics: the text of each diagnostic type the
// configuration lists, and the board's own text reports (resources, Wi-Fi
// scan, mixer dump, modem and battery status). Every text is bounded by the
// buffer it is given: a piece goes in only whole, and once one does not fit
// the rest of the report is dropped.
//
// Runs on the caller's thread (the main scheduler for a device command, the
// binary control channel for its request); every object asked takes its own
// lock, the behaviour's state is read under the behaviour lock.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/BoardDiagnostics.h"
#include "app/BoardIdentity.h"
#include "app/AnalogToDigital.h"
#include "links/process/System.h"
#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "app/SensorExtensions.h"
#include "app/UsbDevicesList.h"
#include "app/WirelessSensorWire.h"
#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "core/LimitedTextLogger.h"
#include "core/LogTextFiles.h"
#include "core/MemBlock.h"
#include "core/Numbers.h"
#include "core/Scheduler.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/TimeComponents.h"
#include "core/UnitPaths.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "platform/SoundMixer.h"

namespace {

// Appends whole pieces to a buffer while each fits with its terminator;
// after the first that does not, nothing more is added.
class CBoundedText {
 public:
  // A null buffer or a size of 0 or less sets m_iSize to 0. From then on no method writes through
  // the pointer, because Add takes its count as -1 and AddText finds even 0 bytes too many for a
  // room of 0.
  CBoundedText(char* szBuffer, int iSize) : m_szBuffer(szBuffer), m_iSize(szBuffer && iSize > 0 ? iSize : 0) {
    if (m_iSize > 0) m_szBuffer[0] = 0;
  }
  // The format attribute counts the implicit object as argument 1, so the format string is 2 and
  // the values start at 3.
  bool Add(const char* szFormat, ...) __attribute__((format(printf, 2, 3))) {
    if (m_bFull) return false;
    const int iRoom = m_iSize - m_iLength;
    va_list args;
    va_start(args, szFormat);
    const int n = iRoom > 0 ? mu::VSNPrintF(m_szBuffer + m_iLength, iRoom, szFormat, args) : -1;
    va_end(args);
    // The count excludes the terminator, so it must stay below the room: with 4 bytes left, 3
    // characters fit and 4 do not. A cut piece may already be in the buffer, and Stop removes it.
    if (n < 0 || n >= iRoom) return Stop();
    m_iLength += n;
    return true;
  }
  bool AddText(const char* pText, int iLength) {
    // A negative length is refused without marking the text full, so later pieces can still be
    // added.
    if (m_bFull || iLength < 0) return false;
    // Equality is already too long, as one byte must remain for the terminator.
    if (iLength >= m_iSize - m_iLength) return Stop();
    memcpy(m_szBuffer + m_iLength, pText, static_cast<size_t>(iLength));
    m_iLength += iLength;
    m_szBuffer[m_iLength] = 0;
    return true;
  }
  int Length() const { return m_iLength; }
  // The room includes the terminator's byte, so a room of 1 holds no further character.
  int Room() const { return m_iSize - m_iLength; }
  bool Full() const { return m_bFull; }

 private:
  // The piece that did not fit is taken back out.
  bool Stop() {
    m_bFull = true;
    // m_iLength only moves after a piece went in whole, so a zero at that position cuts off
    // whatever a failed Add left behind it.
    if (m_iSize > 0) m_szBuffer[m_iLength] = 0;
    return false;
  }
  char* m_szBuffer;
  int m_iSize;
  int m_iLength = 0;
  bool m_bFull = false;
};

// A writer's count kept inside its buffer: negative counts nothing, and a
// count of the whole size or more (a cut formatted text) counts what the
// buffer holds.
int WithinBuffer(int iCount, int iSize) {
  // With a size of 4096, a count of -1 becomes 0, 200 stays 200 and 5000 becomes 4096.
  if (iCount <= 0 || iSize <= 0) return 0;
  return iCount < iSize ? iCount : iSize;
}

// The leading whole lines of sText that fit into iSize bytes, copied; their
// length.
int CopyWholeLines(const std::string& sText, char* pBuffer, int iSize) {
  // No terminator is written and the text may fill all iSize bytes, so callers must go by the
  // returned length. Text that fits is copied as it is, even if its last line has no line end.
  if (iSize <= 0) return 0;
  size_t uLength = sText.size();
  if (uLength > static_cast<size_t>(iSize)) {
    if (iSize < 2) return 0;
    // The search starts at iSize - 2, the last place where a two-byte line end still lies inside
    // the buffer. For "ab\r\ncdef\r\n" and iSize 9 it starts at 7, finds the line end at 2 and
    // copies 4 bytes. If not even the first line fits, nothing is copied.
    const size_t uLast = sText.rfind("\r\n", static_cast<size_t>(iSize) - 2);
    uLength = uLast == std::string::npos ? 0 : uLast + 2;
  }
  memcpy(pBuffer, sText.data(), uLength);
  return static_cast<int>(uLength);
}

// The wireless interfaces of the unit's /proc/net/wireless.
std::vector<std::string> ListWirelessInterfaces() {
  // Only uLength says how much of this array is valid. A file that cannot be opened leaves it 0,
  // so the parser gets empty text, and anything past 4096 bytes is not read.
  char aText[4096];
  size_t uLength = 0;
  if (FILE* pFile = fopen(mu::UnitPath(std::string("/proc/net/wireless")).c_str(), "rb")) {
    uLength = fread(aText, 1, sizeof(aText), pFile);
    fclose(pFile);
  }
  return ParseWirelessInterfaces(aText, uLength);
}

// The limit is handed to Scan anew for each interface, so the limits add up: two interfaces allow
// 6000 ms together.
constexpr int kScanTimeLimitMilliseconds = 3000;
constexpr int kResourcesPieceSize = 4096;

}  // namespace

// ---- Diagnostics and reports ----------------------------------------------------------------

int CBoardDiagnostics::RunDiagnosticCommand(const std::vector<std::string>& vArgs, char* pBuffer,
                                                int iMax) {
  FUNC_STATE_ENTRY("DCD::RDC");
  // A software upgrade is being written to flash: nothing else runs.
  if (!mu::g_bEnableFileSystemSync.load() || iMax <= 0) return 0;
  CSystem command;
  for (const std::string& sWord : vArgs) command << sWord;
  std::string sText;
  // A failed command gives 0 and none of its text. The copy below takes sText at its full size, so
  // it depends on iMax being passed here as the limit for the output.
  if (!command.ExecuteCommand(sText, m_iCommandTimeoutSeconds, static_cast<size_t>(iMax))) return 0;
  memcpy(pBuffer, sText.data(), sText.size());
  return static_cast<int>(sText.size());
}

// Checks the index, makes room in the block, lets one case write the text and returns its length
// in bytes. Callers must use that length, because cases such as 3, 12 and 19 write no terminator.
// A result of 0 covers a bad index, an absent object and an empty report alike.
int CBoardDiagnostics::GetDiagnosticInformation(int iIndex, CMemBlockPtr& block, int iMaxSize) {
  FUNC_STATE_ENTRY("DCD::GDI");
  FUNC_STATE_PARAM(iIndex);
  if (iIndex < 0 || iIndex > DIAGNOSTIC_TYPE_LAST || iMaxSize <= 0) return 0;
  // These are the cases that go through RunDiagnosticCommand. Testing the flag here as well
  // refuses them before the block is resized; a new command case belongs in this list.
  const bool bCommand = iIndex == 16 || iIndex == 17 || iIndex == 18 || iIndex == 20;
  if (bCommand && !mu::g_bEnableFileSystemSync.load()) return 0;
  if (!block.ResizeIfNeeded(static_cast<unsigned int>(iMaxSize))) return 0;
  // Valid only after the resize above, and only while the block is not resized again. Cases 0 and
  // 2 hand over the block itself, so they must not rely on p afterwards.
  char* const p = reinterpret_cast<char*>(block.m_pData);
  const int n = iMaxSize;
  // Fetched once for all the cases that need the hub; each of them tests it, so without a hub
  // their result stays 0.
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  int iResult = 0;
  switch (iIndex) {
    case 0:  // the crash log; the block may move as it grows
      iResult = mu::ReadCrashesFile(block, n);
      break;
    case 1:
      if (m_Device.m_Links.m_pTextLog) iResult = m_Device.m_Links.m_pTextLog->GetLatestText(p, n);
      break;
    case 2:
      iResult = mu::ReadSysLogFile(block, n);
      if (iResult <= 0) {
        // The pointer is read from the block again, since ReadSysLogFile was given the block and p
        // may be out of date.
        CBoundedText text(reinterpret_cast<char*>(block.m_pData), n);
        (void)text.Add("No system log on this unit.\r\n");
        iResult = text.Length();
      }
      break;
    case 3: {
      std::string sReport;
      ResourcesReport(sReport);
      // The report is built without a limit and cut here, so a small buffer gets its first whole
      // lines instead of a broken one.
      iResult = CopyWholeLines(sReport, p, n);
      break;
    }
    case 4:
      if (m_Device.m_pMainThreadStateEntry)
        iResult = WriteStateReport(GetLastStateEntry(m_Device.m_pMainThreadStateEntry), p, n);
      break;
    case 5:
      if (m_Device.m_pMedia->MediaWriter()) iResult = m_Device.m_pMedia->MediaWriter()->WriteStateReports(p, n);
      break;
    case 6:
      if (m_Device.m_pMedia->VideoStream()) iResult = m_Device.m_pMedia->VideoStream()->WriteThreadStateReports(p, n);
      break;
    case 7:
      if (m_Device.m_pMedia->AudioStream()) iResult = m_Device.m_pMedia->AudioStream()->WriteStateReport(p, n);
      break;
    case 8:
    case 9:
    case 10: {
      std::string sText;
      {
        // The lock covers just the copy of the string; the text is written after it is released.
        CMutexProtection lock(m_Device.m_mtxState);
        sText = iIndex == 8 ? m_Device.m_sModemModel : iIndex == 9 ? m_Device.m_sModemRevision : m_Device.m_sModemIMEI;
      }
      // The value goes in whole or not at all: with n at 8, a text of 8 characters gives length 0,
      // because the terminator needs a byte too.
      CBoundedText text(p, n);
      (void)text.AddText(sText.data(), static_cast<int>(sText.size()));
      iResult = text.Length();
      break;
    }
    case 11: {
      CBoundedText text(p, n);
      const std::string& sID = m_Device.m_pIdentity->GetHardwareIDText();
      (void)text.AddText(sID.data(), static_cast<int>(sID.size()));
      iResult = text.Length();
      break;
    }
    case 12: {
      // Held through the copy below, because the bytes are read straight from the shared context
      // and not from a private copy.
      CMutexProtection lock(m_Device.m_mtxState);
      if (!m_Device.m_pNMEAContext) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No registered NMEA context.");
        break;
      }
      // The length ends up as the smallest of the context's own count, BUFFER_SIZE and n, so the
      // copy neither reads past the source size nor writes past the block.
      int iLength = m_Device.m_pNMEAContext->m_iLength;
      if (iLength > SNMEAContext::BUFFER_SIZE) iLength = SNMEAContext::BUFFER_SIZE;
      if (iLength > n) iLength = n;
      if (iLength <= 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No NMEA context data.");
        break;
      }
      memcpy(p, m_Device.m_pNMEAContext->m_pBuffer.get(), static_cast<size_t>(iLength));
      iResult = iLength;
      break;
    }
    case 13:
      if (pHub) iResult = pHub->ReportConnectionsState(p, n);
      break;
    case 14:
      // A missing hub and a missing scheduler both end up as a null pointer here, and the result
      // stays 0.
      if (IScheduler* pScheduler = pHub ? pHub->GetScheduler() : nullptr) iResult = pScheduler->PrintQueue(p, n);
      break;
    case 15:
      if (IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr)
        iResult = pScheduler->PrintQueue(p, n);
      break;
    case 16:
      iResult = RunDiagnosticCommand({mu::UnitPath(std::string("/usr/bin/free"))}, p, n);
      break;
    case 17:
      iResult = RunDiagnosticCommand({mu::UnitPath(std::string("/bin/mount"))}, p, n);
      break;
    case 18:
      iResult = RunDiagnosticCommand({mu::UnitPath(std::string("/sbin/ifconfig"))}, p, n);
      break;
    case 19: {
      CUSBDevicesList list;
      std::string sList;
      if (!list.Update() || list.GetBuffer(sList) <= 0) break;
      std::string sText;
      // CopyWholeLines looks for "\r\n" when it has to cut. With bare "\n" line ends, a list
      // longer than n would find no cut point and give nothing.
      for (char c : sList) {
        if (c == '\n')
          sText += "\r\n";
        else
          sText += c;
      }
      iResult = CopyWholeLines(sText, p, n);
      break;
    }
    case 20:
      // lsof is limited to this process by its own process id, so the output lists the files this
      // program holds open.
      iResult = RunDiagnosticCommand({mu::UnitPath(std::string("/usr/sbin/lsof")), "-a", "-p",
                                      std::to_string(static_cast<long>(getpid()))},
                                     p, n);
      break;
    case 21: {
      SRTMediaFeedbackReport report;
      {
        CMutexProtection lock(m_Device.m_mtxState);
        report = m_Device.m_FeedbackReport;
      }
      const int iCount = report.DiagnosticInformation(p, n);
      // A count of n or more means the report was cut and is dropped here. Left to WithinBuffer at
      // the end, it would be returned as n bytes of cut text.
      iResult = iCount >= 0 && iCount < n ? iCount : 0;
      break;
    }
    case 22:
      iResult = WriteThreadsStateReport(p, n);
      break;
    case 23:
      iResult = m_Device.GetRatesReductionReasonCountsText(p, n);
      break;
    case 24:
      if (INetworkConnectionsProvider* pProvider = m_Device.GetNetworkProvider())
        iResult = m_Device.GetLocalAddressesText(pProvider, p, n);
      break;
    case 25: {
      CBoundedText text(p, n);
      const std::vector<std::string> vNames = ListWirelessInterfaces();
      if (vNames.empty()) (void)text.Add("No network interfaces found.\r\n");
      // A line needs more than 2 bytes for its line end and terminator, so the loop stops early at
      // that point. The numbers start at 0 and follow the same list as the Wi-Fi scan text, so
      // they match its interface numbers.
      for (size_t i = 0; i < vNames.size() && text.Room() > 2; ++i)
        if (!text.Add("%d: %s\r\n", static_cast<int>(i), vNames[i].c_str())) break;
      iResult = text.Length();
      break;
    }
    case 26:
      iResult = GetWiFiScanText(p, n);
      break;
    case 27:
      if (m_Device.m_pA2D) iResult = m_Device.m_pA2D->GetVoltageMeasurementsStatus(p, n);
      break;
    case 28:
      iResult = DumpMixerOptions(p, n);
      break;
    case 29:
      if (CAccMagLocationCalculator* pCalculator = m_Device.m_pMedia->LocationCalculator()) iResult = pCalculator->GetPositionsHistory(p, n);
      break;
    case 30:
      if (pHub) iResult = pHub->ReportPacketsPool(p, n);
      break;
    case 31:
      if (pHub) iResult = pHub->ReportReservedPacketsMap(p, n);
      break;
    case 32:
      if (m_Device.m_pSendingScheduler) iResult = m_Device.m_pSendingScheduler->PrintQueue(p, n);
      break;
    case 33:
      iResult = m_Device.GetPacketsResendingStatsText(p, n);
      break;
    case 34: {
      // The writer is offered 100 of the 101 zeroed characters. A returned count above that, say
      // 120, is converted as 100, which keeps the conversion inside the array.
      wchar_t wszText[101] = {};
      const int iChars = m_Device.WriteTemperaturesText(wszText, 100);
      if (iChars <= 0) break;
      std::string sText;
      (void)mu::ConvertString(wszText, iChars < 100 ? iChars : 100, sText);
      CBoundedText text(p, n);
      (void)text.AddText(sText.data(), static_cast<int>(sText.size()));
      iResult = text.Length();
      break;
    }
    case 35:
      if (m_Device.m_pMedia->VideoStream()) iResult = m_Device.m_pMedia->VideoStream()->ReportMuxedFrameStructure(p, n);
      break;
    case 36:
    case 37:
      // Both indices give the same report; 37 sets bWithOneDecoder and 36 clears it.
      iResult = m_Device.ReportMemoryRequirements(p, n, iIndex == 37);
      break;
    case 38:
      if (pHub) iResult = pHub->ReportRecordingState(p, n);
      break;
    default:
      break;
  }
  // The counts come from many different writers, so a negative or oversized one is brought into 0
  // to n here, once for all cases.
  return WithinBuffer(iResult, n);
}

// Appends to sReport without any limit of its own; the caller cuts the finished text to its
// buffer.
void CBoardDiagnostics::ResourcesReport(std::string& sReport) {
  FUNC_STATE_ENTRY("DCD::RR");
  std::wstring wsModel = L"PVRX";
  board::SBoardPlatform row{};
  // The order matters: the version is checked against the maximum before the lookup, and the name
  // is read only after the lookup succeeded. If any test fails, the default model name stays.
  if (m_Device.m_iHWVersion <= board::MAX_HW_VERSION && board::GetBoardPlatform(m_Device.m_iHWVersion, row) && row.m_wszModelName)
    wsModel = row.m_wszModelName;
  std::wstring wsName;
  long long llAlive = 0;
  {
    // Name and time are taken under one lock, and the conversions and the reports of the other
    // objects run after its release.
    CMutexProtection lock(m_Device.m_mtxState);
    wsName = m_Device.m_Records.m_Status.m_wsName;
    llAlive = static_cast<long long>(m_Device.m_TimeAliveTimer.GetTime() / 1000000ull);
  }
  char szAlive[31];
  // On failure the text is emptied, so the line reads "Alive: ." instead of showing unset
  // characters.
  if (mu::GetTimeSpanString(llAlive, szAlive, sizeof(szAlive)) < 0) szAlive[0] = 0;
  std::string sModel;
  std::string sName;
  (void)mu::ConvertString(wsModel.c_str(), static_cast<int>(wsModel.size()), sModel);
  (void)mu::ConvertString(wsName.c_str(), static_cast<int>(wsName.size()), sName);
  sReport += sModel + " Device version 6.5.0.1 ID=" + std::to_string(m_Device.m_iDeviceID.load()) + " ; Name=\"" + sName +
             "\"\r\nAlive: " + szAlive + ".\r\n";

  // Each object's report only when it exists and gives 1 to 4095 characters.
  std::vector<char> vPiece(kResourcesPieceSize);
  // All writers share vPiece, so each result must be added before the next one writes. Nesting the
  // call as the argument of add ensures this: the buffer is filled first, then appended by its
  // count. A count of 4096 or more drops the whole piece.
  auto add = [&](int iCount) {
    if (iCount > 0 && iCount < kResourcesPieceSize) sReport.append(vPiece.data(), static_cast<size_t>(iCount));
  };
  if (m_Device.m_pMedia->VideoStream()) {
    // The video stream fills a string instead of vPiece, so the same limits are applied by hand.
    std::string sVideo;
    m_Device.m_pMedia->VideoStream()->ResourcesReport(sVideo);
    if (!sVideo.empty() && sVideo.size() < static_cast<size_t>(kResourcesPieceSize)) sReport += sVideo;
  }
  if (m_Device.m_pMedia->AudioStream()) add(m_Device.m_pMedia->AudioStream()->ResourcesReport(vPiece.data(), kResourcesPieceSize));
  if (m_Device.m_pMedia->AudioOutStream()) add(m_Device.m_pMedia->AudioOutStream()->ResourcesReport(vPiece.data(), kResourcesPieceSize));
  if (m_Device.m_pMedia->MediaWriter()) add(m_Device.m_pMedia->MediaWriter()->ResourcesReport(vPiece.data(), kResourcesPieceSize));
  add(m_Device.m_pRouting->WifiResourcesReport(vPiece.data(), kResourcesPieceSize));
  if (IWirelessSensorExtension* pSensor = m_Device.m_pBoardModems->GetWirelessSensor())
    add(pSensor->ResourcesReport(vPiece.data(), kResourcesPieceSize));
}

int CBoardDiagnostics::GetWiFiScanText(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("DCD::GWFST");
  CBoundedText text(szBuffer, iSize);
  const std::vector<std::string> vNames = ListWirelessInterfaces();
  if (vNames.empty()) {
    (void)text.Add("%d network interfaces found.\r\n", 0);
    return text.Length();
  }
  for (size_t i = 0; i < vNames.size() && !text.Full(); ++i) {
    const char* szName = vNames[i].c_str();
    // bUp is also false when there is no scanner. The continue below therefore keeps Scan and
    // GetNetworkEncodingName from being called through a null pointer.
    const bool bUp = m_pWifiScanner && m_pWifiScanner->EnableNetworkInterface(vNames[i], true);
    if (!text.Add("Interface %d: %s\r\n", static_cast<int>(i), szName)) break;
    if (!bUp) {
      (void)text.Add("Could not enable network interface %s.\r\n", szName);
      continue;
    }
    std::vector<SWifiStation> vStations;
    const int iFound = m_pWifiScanner->Scan(vNames[i], kScanTimeLimitMilliseconds, &m_Device.m_evTermination, vStations);
    // A failed scan and an empty one give the same line, and the loop moves on to the next
    // interface.
    if (iFound <= 0 || vStations.empty()) {
      (void)text.Add("Found no stations.\r\n");
      continue;
    }
    for (const SWifiStation& st : vStations) {
      const std::string sEncoding = m_pWifiScanner->GetNetworkEncodingName(st.m_iEncoding);
      // When a station does not fit, the break leaves only the station loop; Full() then ends the
      // interface loop, so no further interface is enabled or scanned.
      if (!text.Add("Station: \"%s\" [%d] ch/freq=%lld encfl=0x%04X enc=%s sigqual=%d siglevel=%d noise=%d\r\n",
                    st.m_sNetworkName.c_str(), st.m_iMode, st.m_llChannelOrFrequency, st.m_uEncryptionFlags,
                    sEncoding.c_str(), st.m_iSignalQuality, st.m_iSignalLevel, st.m_iNoise))
        break;
    }
  }
  return text.Length();
}

int CBoardDiagnostics::DumpMixerOptions(char* szBuffer, int iRemLen) {
  FUNC_STATE_ENTRY("DCD::DMO");
  FUNC_STATE_PARAM(iRemLen);
  CBoundedText text(szBuffer, iRemLen);
  std::unique_ptr<plat::IMixerSession> pMixer;
  // An empty unit root means running on the board itself, so the first ALSA card is opened.
  if (mu::GetUnitRoot().empty()) {
    std::string sFailure;
    pMixer = plat::OpenAlsaMixer("hw:0", sFailure);
    // The reason becomes the report. It is passed through "%s" so that a percent sign in it is not
    // read as a format.
    if (!pMixer) {
      (void)text.Add("%s", sFailure.c_str());
      return text.Length();
    }
  } else {
    // Away from the board the codec model is the mixer.
    pMixer = m_Device.m_pMedia->GetMixerModel().OpenSession();
  }
  // Only the mixer model can get here with null, as a failed ALSA open has already returned.
  if (!pMixer) return 0;
  const int iCount = pMixer->GetCount();
  // Ignored Add results below are harmless: once the text is full, further calls add nothing and
  // this condition ends the loop at the next element.
  for (int i = 0; i < iCount && !text.Full(); ++i) {
    if (!pMixer->IsActive(i)) continue;
    (void)text.Add("%s\r\n", pMixer->GetName(i).c_str());
    for (const bool bCapture : {true, false}) {
      if (!pMixer->HasVolume(i, bCapture)) continue;
      long lMin = -1;
      long lMax = -1;
      // Both limits are reset, since a failing call may have set one of them; the line then shows
      // -1 - -1.
      if (pMixer->GetVolumeRange(i, bCapture, lMin, lMax) < 0) lMin = lMax = -1;
      (void)text.Add(bCapture ? "  Capture ( %ld - %ld ) " : "  Playback ( %ld - %ld ) ", lMin, lMax);
      for (int iChannel = 0; iChannel < 2; ++iChannel) {
        // A channel the element lacks is left out of the line, while one that exists but cannot be
        // read shows -1.
        if (!pMixer->HasChannel(i, bCapture, iChannel)) continue;
        long lValue = -1;
        if (pMixer->GetVolume(i, bCapture, iChannel, lValue) < 0) lValue = -1;
        (void)text.Add(iChannel == 0 ? "Left %d " : "Right %d ", static_cast<int>(lValue));
      }
      (void)text.Add("\r\n");
    }
    for (const bool bCapture : {true, false}) {
      if (!pMixer->HasSwitch(i, bCapture)) continue;
      // Both channels are printed without asking whether they exist. If the left one reads 1 and
      // the right one fails, the line shows Left:1 Right:-1.
      int aiValue[2] = {-1, -1};
      for (int iChannel = 0; iChannel < 2; ++iChannel)
        if (pMixer->GetSwitch(i, bCapture, iChannel, aiValue[iChannel]) < 0) aiValue[iChannel] = -1;
      (void)text.Add(bCapture ? "  Capture SW Left:%d Right:%d\r\n" : "  Playback SW Left:%d Right:%d\r\n",
                     aiValue[0], aiValue[1]);
    }
    if (pMixer->IsEnumerated(i)) {
      int aiItem[2] = {-1, -1};
      for (int iChannel = 0; iChannel < 2; ++iChannel)
        if (pMixer->GetEnumItem(i, iChannel, aiItem[iChannel]) < 0) aiItem[iChannel] = -1;
      (void)text.Add("  Enum: ");
      (void)text.Add("Left:%d Right:%d ; ", aiItem[0], aiItem[1]);
      // Item names until the first that does not read (a bounded count).
      std::string sItem;
      // Stops at the first failing name, after 1024 names, or when a piece no longer fits. The
      // precision in the format cuts a name to 100 bytes.
      for (int iItem = 0; iItem < 1024 && pMixer->GetEnumItemName(i, iItem, sItem) >= 0; ++iItem)
        if (!text.Add("(%d) %.100s ; ", iItem, sItem.c_str())) break;
      (void)text.Add("\r\n");
    }
    (void)text.Add("\r\n");
  }
  return text.Length();
}

void CRevarazCaptureDevice::DisplayModemStatus(const char* szText) {
  // A null text is replaced by an empty one, because "%s" needs a valid string.
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Modem status: %s", szText ? szText : "");
}

int CBoardDiagnostics::WriteBatteryStatus(char* szBuffer, int iSize) const {
  FUNC_STATE_ENTRY("DCD::WBS");
  CBoundedText text(szBuffer, iSize);
  // The prefix has 9 characters and needs 10 bytes. Returning here also covers a null buffer,
  // which the direct writes below could not take.
  if (!text.Add("Battery: ")) return 0;
  SBatteryStatusReport report;
  {
    CMutexProtection lock(m_Device.m_mtxState);
    report = m_Device.m_BatteryStatus;
  }
  const int iRoom = text.Room();
  // The report is written straight behind the prefix, not through text, so text.Length() stays 9
  // and the count is added by hand: a report of 20 characters returns 29.
  const int iCount = report.Report(szBuffer + text.Length(), iRoom);
  // A report cut by its buffer is left out.
  if (iCount > 0 && iCount < iRoom) return text.Length() + iCount;
  // Puts the terminator back behind the prefix, so an empty, failed or cut report leaves just
  // "Battery: ".
  szBuffer[text.Length()] = 0;
  return text.Length();
}

int CRevarazCaptureDevice::GetDiagnosticInformation(int iIndex, CMemBlockPtr& block, int iMaxSize) {
  // The block can be resized during the call, so callers must take its data pointer afterwards,
  // not before.
  return m_pDiagnostics->GetDiagnosticInformation(iIndex, block, iMaxSize);
}
