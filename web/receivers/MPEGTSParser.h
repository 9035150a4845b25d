// CMPEGTS_Parser: the MPEG-2 transport stream demultiplexer of the stream
// receivers. It follows the PAT to the PMTs, assembles the PES packets of
// every listed elementary stream and hands each PES payload, as one frame,
// to the board's IMediaDataHandler with the input stream's index and the
// codec of the stream type (0x1B H.264, 0x0F AAC, others Undefined).
// Frames go on in the order their PES packets complete; a pacer, when one
// is given, may hold each back until its PES time.
//
// Threads: not safe for concurrent use. The receiver's shared one is used
// under its media lock; an HLS thread's own one by that thread alone.
// Ownership: the parser owns its PID entries and their parsers; the logger
// and the sink are not owned and must outlive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "device/behaviour/MediaStreamServices.h"  // IMediaDataHandler

class ITextLogger;
class CMPEGTS_Parser;

namespace msr {
constexpr int kTSPacketSize = 188;
// A PES payload stops growing here: it is dropped.
constexpr size_t kMaxPESPayload = 8u << 20;
constexpr int kMaxSectionSize = 4096;
}  // namespace msr

// Holds a frame back until its time has come. Told the frame's PID and its
// PES time (90 kHz; the decoding time when given, else the presentation
// time); frames without a time are not announced.
class IPESFramePacer {
 public:
  virtual ~IPESFramePacer() = default;
  virtual void WaitForFrame(int iPID, long long llTime90kHz) = 0;
};

// Consumer of the packets of one PID.
class ITSPacketParser {
 public:
  enum EFilterType : int { PES_FILTER = 0, SECTION_FILTER = 1 };
  virtual ~ITSPacketParser() = default;
  virtual void Parse(bool bUnitStart, const unsigned char* pData, int iLength) = 0;
  virtual EFilterType GetFilterType() const = 0;
  // Hands on a payload in progress (a segment's last frame); PES only.
  virtual void Flush() {}
};

// Consumer of complete sections.
class ITSSectionHandler {
 public:
  virtual ~ITSSectionHandler() = default;
  virtual void HandleBuffer(const unsigned char* pSection, int iLength) = 0;
};

struct SPacketEntry {
  int m_iLastCounter = -1;
  std::unique_ptr<ITSPacketParser> m_pParser;
};

class CPacketsMap {
 public:
  // Registers pParser for iPID unless the PID has an entry: that one stays
  // and pParser is deleted. Returns the PID's entry.
  SPacketEntry& AddPacketEntry(int iPID, std::unique_ptr<ITSPacketParser> pParser);
  SPacketEntry* GetPacketEntry(int iPID);
  void RemovePacketEntry(int iPID) { m_mapEntries.erase(iPID); }
  void Clear() { m_mapEntries.clear(); }
  template <class F>
  void ForEach(F f) {
    for (auto& kv : m_mapEntries) f(kv.second);
  }

 private:
  std::map<int, SPacketEntry> m_mapEntries;
};

class CProgsMap {
 public:
  void AddProgEntry(int iProgram) { m_setPrograms.insert(iProgram); }
  bool GetProgEntry(int iProgram) const { return m_setPrograms.count(iProgram) != 0; }
  void Clear() { m_setPrograms.clear(); }

 private:
  std::set<int> m_setPrograms;
};

class CMPEGTS_Parser {
 public:
  CMPEGTS_Parser(ITextLogger* pLogger, IMediaDataHandler* pSink, int iIndex)
      : m_pLogger(pLogger), m_pSink(pSink), m_iIndex(iIndex) {}
  CMPEGTS_Parser(const CMPEGTS_Parser&) = delete;
  CMPEGTS_Parser& operator=(const CMPEGTS_Parser&) = delete;

  // Registers the PAT's section parser on PID 0 when it has none.
  void Init();
  // Forgets programs, PID entries and parsers (a payload in progress is lost).
  void Clear();
  // Hands on the payloads the PES parsers are collecting.
  void FlushFrames();
  // One 188-byte packet; false: the rest of this data is not transport stream.
  [[nodiscard]] bool HandlePacket(const unsigned char* pPacket);
  // Whole packets of iLength bytes (trailing bytes ignored), after flushing
  // and clearing when bClear; stops at a rejected packet and, when pbGoOn is
  // given, as soon as it reads false. Returns the packets taken.
  int ParseData(const unsigned char* pData, size_t uLength, bool bClear,
                const std::atomic<bool>* pbGoOn = nullptr);

  ITextLogger* GetLogger() const { return m_pLogger; }
  IMediaDataHandler* GetSink() const { return m_pSink; }
  int GetIndex() const { return m_iIndex; }
  CProgsMap& Programs() { return m_Programs; }
  CPacketsMap& Packets() { return m_Packets; }
  int GetContinuityErrors() const { return m_iContinuityErrors; }
  // Not owned; nullptr (the default) hands frames on as they complete.
  void SetPacer(IPESFramePacer* pPacer) { m_pPacer = pPacer; }
  IPESFramePacer* GetPacer() const { return m_pPacer; }

 private:
  ITextLogger* const m_pLogger;
  CProgsMap m_Programs;
  CPacketsMap m_Packets;
  IMediaDataHandler* const m_pSink;
  const int m_iIndex;
  int m_iContinuityErrors = 0;
  IPESFramePacer* m_pPacer = nullptr;
};

// Collects the sections of one PID for its handler.
class CTSSectionParser final : public ITSPacketParser {
 public:
  CTSSectionParser(CMPEGTS_Parser* pParser, std::unique_ptr<ITSSectionHandler> pHandler)
      : m_pParser(pParser), m_pHandler(std::move(pHandler)) {}
  void Parse(bool bUnitStart, const unsigned char* pData, int iLength) override;
  EFilterType GetFilterType() const override { return SECTION_FILTER; }

 private:
  void WriteSectionData(bool bStart, const unsigned char* pData, int iLength);

  CMPEGTS_Parser* const m_pParser;
  std::unique_ptr<ITSSectionHandler> m_pHandler;
  unsigned char m_aucSection[msr::kMaxSectionSize];
  int m_iCollected = 0;
  int m_iSectionLength = -1;  // -1: not read yet
  bool m_bComplete = true;    // no section in progress
};

// Collects the PES packets of one elementary stream.
class CTSPESParser final : public ITSPacketParser {
 public:
  CTSPESParser(CMPEGTS_Parser* pParser, int iStreamType, int iPID);
  void Parse(bool bUnitStart, const unsigned char* pData, int iLength) override;
  EFilterType GetFilterType() const override { return PES_FILTER; }
  void Flush() override;
  EMediaCodec GetCodec() const { return m_eCodec; }

 private:
  enum EState { START_CODE, OPTIONAL_HEADER, HEADER_DATA, PAYLOAD, SKIP };
  // Copies up to iWanted header bytes; the bytes taken.
  int CollectHeader(const unsigned char* pData, int iLength, int iWanted);
  void ForwardFrame();
  // An AAC stream's rate and channels from its ADTS header, once per change.
  void AnnounceADTSAttributes(IMediaDataHandler* pSink);

  CMPEGTS_Parser* const m_pParser;
  EState m_eState = SKIP;
  int m_iAnnouncedRate = 0;
  int m_iAnnouncedChannels = 0;
  unsigned char m_aucHeader[9 + 255];
  int m_iHeaderCollected = 0;
  std::vector<unsigned char> m_vPayload;
  int m_iPacketLength = 0;
  int m_iHeaderLength = 0;
  bool m_bLengthKnown = false;
  long long m_llTime = -1;  // the PES time of the payload, -1: none
  const int m_iStreamType;
  const int m_iPID;
  const EMediaCodec m_eCodec;
};

class CPATSectionHandler final : public ITSSectionHandler {
 public:
  explicit CPATSectionHandler(CMPEGTS_Parser* pParser) : m_pParser(pParser) {}
  void HandleBuffer(const unsigned char* pSection, int iLength) override;

 private:
  CMPEGTS_Parser* const m_pParser;
};

class CProgSectionHandler final : public ITSSectionHandler {
 public:
  CProgSectionHandler(CMPEGTS_Parser* pParser, int iOwnPID) : m_pParser(pParser), m_iOwnPID(iOwnPID) {}
  void HandleBuffer(const unsigned char* pSection, int iLength) override;

 private:
  // One stream entry of the PMT: its parser, unless the PID may not carry one.
  void AddStream(int iPID, int iStreamType);

  CMPEGTS_Parser* const m_pParser;
  const int m_iOwnPID;
};
