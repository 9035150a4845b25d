// The GPIO register model: a mapped state file and a trace of pin changes.
#include "platform/GpioRegisterModel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "platform/GpioLayouts.h"
#include "platform/RegisterModelFile.h"

namespace {

// Turns reads and writes at physical GPIO addresses into operations on a few words of a shared,
// mapped file. An access goes through Decode, which yields a register kind and a bank, and then
// loads or stores that bank's words under m_mtxLock. Writes go on through ChangeOutput_Unprotected
// or ChangeDirection_Unprotected, which store first and then trace. DriveInput and GetOutputLevel
// work on the same words by pin number, from the side of the outside world. If the constructor
// could not map the file, m_pWords stays null and these calls return early.
constexpr char kGpioMagic[8] = {'V', 'R', 'X', 'G', 'P', 'I', 'O', '1'};
constexpr uint32_t kGpioFormatVersion = 1;
constexpr int kHeaderWords = plat::kRegisterModelHeaderWords;  // magic (2), version, bank count
constexpr int kWordsPerBank = 4;
constexpr int kWordDirection = 0;
constexpr int kWordOutput = 1;
constexpr int kWordExternal = 2;
// Four header words and four banks of four words make 20 words, so 80 bytes.
constexpr size_t kModelBytes = (kHeaderWords + plat::kGpioBankCount * kWordsPerBank) * 4;
constexpr off_t kTraceLimit = 1 << 20;

// Little-endian words on every host: the file is read by other tools too.
uint32_t FromFile(uint32_t dwRaw) { return le32toh(dwRaw); }
uint32_t ToFile(uint32_t dwValue) { return htole32(dwValue); }

// The wake-up interrupt lines (PIR 71, accelerometer 80 and 91) are active
// high; at rest they are low, so a fresh model is a board switched on at
// rest rather than one just woken by a sensor.
constexpr uint32_t kRestLowBank2 = (1u << (71 - 64)) | (1u << (80 - 64)) | (1u << (91 - 64));

const plat::SRegisterModelFormat kGpioModelFormat = {kGpioMagic, kGpioFormatVersion,
                                                     static_cast<uint32_t>(plat::kGpioBankCount), kModelBytes / 4};

// A fresh model: every pin an input pulled high (the interrupt lines low),
// every output 0; the words after the header.
std::vector<uint32_t> FreshGpioBanks() {
  // Only the 16 bank words are built here. Starting from 0 already settles the output word and the
  // reserved fourth word of each bank.
  std::vector<uint32_t> vecWords(kModelBytes / 4 - kHeaderWords, 0);
  for (int iBank = 0; iBank < plat::kGpioBankCount; ++iBank) {
    vecWords[static_cast<size_t>(iBank * kWordsPerBank + kWordDirection)] = 0xFFFFFFFFu;
    // Pins 71, 80 and 91 are bits 7, 16 and 27 of bank 2, so the mask is 0x08010080 and the bank
    // starts with 0xF7FEFF7F.
    vecWords[static_cast<size_t>(iBank * kWordsPerBank + kWordExternal)] = iBank == 2 ? ~kRestLowBank2 : 0xFFFFFFFFu;
  }
  return vecWords;
}

}  // namespace

std::string CGpioRegisterModel::DefaultModelPath() {
  return mu::UnitPath(std::string("/var/lib/vrx-platform/gpio-registers.bin"));
}

std::string CGpioRegisterModel::DefaultTracePath() {
  return mu::UnitPath(std::string("/var/lib/vrx-platform/gpio-trace.txt"));
}

CGpioRegisterModel::CGpioRegisterModel(const std::string& sModelPath, const std::string& sTracePath)
    : m_sTracePath(sTracePath) {
  FUNC_STATE_ENTRY("GRM::GRM");
  m_fdModel = plat::OpenRegisterModelFile(sModelPath, kGpioModelFormat, "GPIO", FreshGpioBanks());
  // m_pWords is still null here, so IsOpen() reports false and no trace file is opened.
  if (m_fdModel < 0) return;
  // MAP_SHARED is what lets other processes see the stores and lets their changes show up in later
  // loads.
  void* pMap = mmap(nullptr, kModelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fdModel, 0);
  if (pMap == MAP_FAILED) {
    // errno is saved before the logging call, which may change it.
    int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to map the GPIO model %s: %d %s",
                    sModelPath.c_str(), iError, strerror(iError));
    close(m_fdModel);
    m_fdModel = -1;
    return;
  }
  m_pWords = static_cast<uint32_t*>(pMap);
  plat::MakeParentFolder(sTracePath);
  CMutexProtection lock(m_mtxLock);
  // A trace that cannot be opened does not fail the model: m_fdTrace stays -1 and
  // Trace_Unprotected skips its lines.
  m_fdTrace = open(sTracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

CGpioRegisterModel::~CGpioRegisterModel() {
  if (m_pWords) munmap(m_pWords, kModelBytes);
  if (m_fdModel >= 0) close(m_fdModel);
  CMutexProtection lock(m_mtxLock);
  if (m_fdTrace >= 0) close(m_fdTrace);
}

// Tries each bank of each layout and compares the offset from the bank's base with the five
// register offsets. For 0x01C67040 the offset from bank 0 is 0x30, which matches nothing; from
// bank 1 it is 0x08, the set register. iBank is itself the loop variable, so on a match it already
// holds the bank.
CGpioRegisterModel::ERegister CGpioRegisterModel::Decode(uint32_t dwPhysicalAddress, int& iBank) {
  for (int iLayout = 0; iLayout < plat::kGpioLayoutCount; ++iLayout) {
    const plat::SGpioRegisterLayout* pLayout = plat::GetGpioRegisterLayout(iLayout);
    for (iBank = 0; iBank < plat::kGpioBankCount; ++iBank) {
      const uint32_t dwBase = pLayout->m_adwBankBase[iBank];
      // An address below the base would wrap in the unsigned subtraction.
      if (dwPhysicalAddress < dwBase) continue;
      const uint32_t dwOffset = dwPhysicalAddress - dwBase;
      if (dwOffset == pLayout->m_dwDirection) return REG_DIRECTION;
      if (dwOffset == pLayout->m_dwOutputData) return REG_OUTPUT;
      if (dwOffset == pLayout->m_dwSetData) return REG_SET;
      if (dwOffset == pLayout->m_dwClearData) return REG_CLEAR;
      if (dwOffset == pLayout->m_dwInputData) return REG_INPUT;
    }
  }
  iBank = -1;
  return REG_NONE;
}

// The words are shared with other processes that drive the model: each is
// read and written whole.
uint32_t CGpioRegisterModel::Load_Unprotected(int iBank, int iWord) {
  m_mtxLock.AssertHeld();
  // The index skips the header, then whole banks: the external word of bank 2 is word 4 + 2 * 4 +
  // 2 = 14, at byte 56.
  return FromFile(__atomic_load_n(&m_pWords[kHeaderWords + iBank * kWordsPerBank + iWord], __ATOMIC_ACQUIRE));
}

void CGpioRegisterModel::Store_Unprotected(int iBank, int iWord, uint32_t dwValue) {
  m_mtxLock.AssertHeld();
  __atomic_store_n(&m_pWords[kHeaderWords + iBank * kWordsPerBank + iWord], ToFile(dwValue), __ATOMIC_RELEASE);
}

uint32_t CGpioRegisterModel::ReadDWord(uint32_t dwPhysicalAddress) {
  FUNC_STATE_ENTRY("GRM::RDW");
  if (!m_pWords) return 0;
  int iBank = -1;
  const ERegister eRegister = Decode(dwPhysicalAddress, iBank);
  if (eRegister == REG_NONE) return 0;
  CMutexProtection lock(m_mtxLock);
  const uint32_t dwDirection = Load_Unprotected(iBank, kWordDirection);
  const uint32_t dwOutput = Load_Unprotected(iBank, kWordOutput);
  switch (eRegister) {
    case REG_DIRECTION:
      return dwDirection;
    case REG_OUTPUT:
      return dwOutput;
    case REG_INPUT:
      // Each bit comes from the output word where the direction bit is 0 and from the external
      // word where it is 1. With direction 0011, output 0101 and external 1110, the result is 0100
      // | 0010 = 0110.
      return (dwOutput & ~dwDirection) | (Load_Unprotected(iBank, kWordExternal) & dwDirection);
    default:
      return 0;  // the set and clear registers read as 0
  }
}

void CGpioRegisterModel::WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) {
  FUNC_STATE_ENTRY("GRM::WDW");
  if (!m_pWords) return;
  int iBank = -1;
  const ERegister eRegister = Decode(dwPhysicalAddress, iBank);
  // No early return for REG_NONE is needed: its iBank of -1 reaches only the default case, which
  // touches no word.
  CMutexProtection lock(m_mtxLock);
  switch (eRegister) {
    case REG_DIRECTION:
      ChangeDirection_Unprotected(iBank, dwValue);
      break;
    case REG_OUTPUT:
      // The XOR marks only the pins whose level differs, so a rewrite of the same value traces
      // nothing. With output 0x5 and a write of 0x6 the mask is 0x3, which traces pin 0 as 0 and
      // pin 1 as 1.
      ChangeOutput_Unprotected(iBank, dwValue, dwValue ^ Load_Unprotected(iBank, kWordOutput));
      break;
    case REG_SET:
      // The written bits themselves are the trace mask, unlike for the output data register, so
      // pins already high are traced as well.
      ChangeOutput_Unprotected(iBank, Load_Unprotected(iBank, kWordOutput) | dwValue, dwValue);
      break;
    case REG_CLEAR:
      ChangeOutput_Unprotected(iBank, Load_Unprotected(iBank, kWordOutput) & ~dwValue, dwValue);
      break;
    default:
      break;  // input data and unknown addresses take no writes
  }
}

// dwNew is the bank's whole new output word; dwWritten only selects which pins get a trace line
// and does not affect what is stored.
void CGpioRegisterModel::ChangeOutput_Unprotected(int iBank, uint32_t dwNew, uint32_t dwWritten) {
  Store_Unprotected(iBank, kWordOutput, dwNew);
  // A set or clear of a pin already at that level is still a write the
  // board made (the watchdog pulse, a LED refreshed): it is traced too.
  for (int iBit = 0; iBit < plat::kGpioPinsPerBank; ++iBit) {
    if (!(dwWritten & (1u << iBit))) continue;
    char szLine[48];
    int iLength = snprintf(szLine, sizeof(szLine), "pin %d %d\n", iBank * plat::kGpioPinsPerBank + iBit,
                           (dwNew & (1u << iBit)) ? 1 : 0);
    Trace_Unprotected(szLine, iLength);
  }
}

void CGpioRegisterModel::ChangeDirection_Unprotected(int iBank, uint32_t dwNew) {
  // The old word must be loaded before the store, or no bit would count as changed.
  const uint32_t dwOld = Load_Unprotected(iBank, kWordDirection);
  Store_Unprotected(iBank, kWordDirection, dwNew);
  const uint32_t dwChanged = dwOld ^ dwNew;
  for (int iBit = 0; iBit < plat::kGpioPinsPerBank; ++iBit) {
    if (!(dwChanged & (1u << iBit))) continue;
    char szLine[48];
    int iLength = snprintf(szLine, sizeof(szLine), "pin %d %s\n", iBank * plat::kGpioPinsPerBank + iBit,
                           (dwNew & (1u << iBit)) ? "input" : "output");
    Trace_Unprotected(szLine, iLength);
  }
}

void CGpioRegisterModel::Trace_Unprotected(const char* szLine, int iLength) {
  m_mtxLock.AssertHeld();
  if (m_fdTrace < 0 || iLength <= 0) return;
  struct stat st;
  // The size is checked before the line is written, so the file may pass the limit by part of one
  // line before the next call rotates it.
  if (fstat(m_fdTrace, &st) == 0 && st.st_size >= kTraceLimit) {
    close(m_fdTrace);
    // The rename replaces an earlier ".old", so at most two trace files remain.
    rename(m_sTracePath.c_str(), (m_sTracePath + ".old").c_str());
    // O_TRUNC starts the file empty even if the rename failed, which keeps its size bounded. If
    // the open fails, m_fdTrace is -1 and tracing stops for the rest of this object's life.
    m_fdTrace = open(m_sTracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fdTrace < 0) return;
  }
  if (write(m_fdTrace, szLine, static_cast<size_t>(iLength)) != iLength) {
    // A full disk loses trace lines, never pin writes.
  }
}

bool CGpioRegisterModel::DriveInput(int iPin, int iLevel) {
  if (!m_pWords || !plat::IsGpioPin(iPin)) return false;
  const int iBank = iPin / plat::kGpioPinsPerBank;
  const uint32_t dwMask = 1u << (iPin % plat::kGpioPinsPerBank);
  CMutexProtection lock(m_mtxLock);
  const uint32_t dwExternal = Load_Unprotected(iBank, kWordExternal);
  // The level is stored whatever the pin's direction, but the input register shows it only while
  // the pin is an input. Nothing is traced. Pin 80, for example, is bit 16 of bank 2.
  Store_Unprotected(iBank, kWordExternal, iLevel ? (dwExternal | dwMask) : (dwExternal & ~dwMask));
  return true;
}

int CGpioRegisterModel::GetOutputLevel(int iPin) {
  if (!m_pWords || !plat::IsGpioPin(iPin)) return -1;
  const int iBank = iPin / plat::kGpioPinsPerBank;
  const uint32_t dwMask = 1u << (iPin % plat::kGpioPinsPerBank);
  CMutexProtection lock(m_mtxLock);
  // The output word may hold a 1 for an input pin too, but the board does not drive that pin, so
  // the direction is tested first.
  if (Load_Unprotected(iBank, kWordDirection) & dwMask) return -1;
  return (Load_Unprotected(iBank, kWordOutput) & dwMask) ? 1 : 0;
}
