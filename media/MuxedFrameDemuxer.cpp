// Demultiplexing of the multi-input decoder's frames by their line headers.
#include "media/MuxedFrameDemuxer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "media/LineJumpsSummary.h"
#include "media/MuxedLineHeader.h"

namespace {

// Where a line of the channel goes in its picture.
struct STarget {
  bool bCopied = false;    // the line belongs to the picture at this decimation
  bool bContinues = false;  // its row follows the channel's last row
  bool bInside = false;     // its row lies in the picture
  // Row in the channel's picture, from 0; stays -1 for a line that is not copied.
  int iLine = -1;
};

STarget TargetOfLine(const SVideoCaptureChannelParams& channel, int iSourceLine, int iField, bool bFirst) {
  STarget target;
  switch (channel.m_iVertDecimation) {
    case 1:
      target.bCopied = true;
      target.iLine = 2 * iSourceLine + iField;
      // A first line is accepted as it is, because the last row was reset to -1 and row 0 of field
      // 0 would not equal -1 + 2.
      target.bContinues = bFirst || target.iLine == channel.m_iLastTargetLine + 2;
      break;
    case 2:
      if (iField != 0) break;
      target.bCopied = true;
      target.iLine = iSourceLine;
      target.bContinues = target.iLine == channel.m_iLastTargetLine + 1;
      break;
    case 4:
      if (iField != 0 || (iSourceLine & 1) != 0) break;
      target.bCopied = true;
      target.iLine = iSourceLine / 2;
      target.bContinues = target.iLine == channel.m_iLastTargetLine + 1;
      break;
    default:
      break;
  }
  // A row outside the picture is never written; whether it continues the
  // line numbers is judged all the same, so a channel shorter than the
  // multiplexer's field only drops its last rows.
  target.bInside = target.bCopied && target.iLine >= 0 && target.iLine < channel.m_iHeight;
  return target;
}

}  // namespace

CMuxedFrameDemuxer::CMuxedFrameDemuxer(int iNumInputs) : m_iNumInputs(iNumInputs) {
  if (iNumInputs == 2) {
    m_iFirstLine = 0;
    m_iLinesEnd = 1250;
  } else if (iNumInputs == 4) {
    m_iFirstLine = 2;
    m_iLinesEnd = 2502;
  }
}

// Only the addresses are kept, so the frame must stay in place while it is scanned. Channel state
// is left alone, which lets a picture begun in one frame go on in the next.
void CMuxedFrameDemuxer::StartFrame(const uint8_t* pFrame, uint32_t uPhysical, uint32_t uBytes) {
  m_pFrame = pFrame;
  m_uFramePhys = uPhysical;
  m_uFrameBytes = uBytes;
  m_iCurrLine = m_iFirstLine;
  const int iLinesHeld = static_cast<int>(uBytes / mux::LINE_BYTES);
  // Only whole lines count, so a short frame ends the scan early and no header is read beyond it.
  m_iScanEnd = m_iLinesEnd < iLinesHeld ? m_iLinesEnd : iLinesHeld;
}

void CMuxedFrameDemuxer::HandleLineJump(SVideoCaptureChannelParams* pChannels, int iNumChannels, int iChannel,
                                        int iField, int iTarget, int iLine, int iCapturedFrames) {
  SVideoCaptureChannelParams& channel = pChannels[iChannel];
  ++channel.m_iLineJumps;
  if (m_pLineJumps) {
    SLineJumpRecord record;
    record.iCapturedFrames = iCapturedFrames;
    record.iMuxedLineIndex = iLine;
    record.iChannel = iChannel;
    record.iFrom = channel.m_iLastTargetLine;
    record.iTo = iTarget;
    m_pLineJumps->Add(record);
  }
  // Without this setting the jump is just counted and recorded, and the pictures go on.
  if (!m_bDropPartialFrames) return;
  // A jump on one channel gives up the unfinished pictures of all channels, not just its own.
  for (int i = 0; i < iNumChannels; ++i) {
    SVideoCaptureChannelParams& other = pChannels[i];
    if (!other.m_bTakingPicture) continue;
    // The next picture of this field is taken at once.
    other.m_aDecimators[iField].Initialize(other.m_iFrameRate);
    ++m_iPartialFramesRemoved;
    other.m_bTakingPicture = false;
  }
}

// Scans on from the current line until a picture is complete and returns its channel, or returns
// -1 at the end of the frame. The caller repeats the call to get the other pictures of the same
// frame.
int CMuxedFrameDemuxer::DemuxFrames(SVideoCaptureChannelParams* pChannels, int iNumChannels, int iCapturedFrames) {
  FUNC_STATE_ENTRY("VC::DmxFr");
  FUNC_STATE_PARAM_NAMED("m_iCurrMuxedLineIndex", m_iCurrLine);
  const int64_t llStart = static_cast<int64_t>(mu::GetTimestamp());
  // Null parameters give 0 channels, so the lines are passed over and the result is -1.
  const int iChannels = pChannels == nullptr ? 0 : (m_iNumInputs < iNumChannels ? m_iNumInputs : iNumChannels);
  while (m_pFrame != nullptr && m_iCurrLine < m_iScanEnd) {
    // Advanced before the line is judged, so after a return the next call resumes behind it.
    const int iLine = m_iCurrLine++;
    const uint8_t* pLine = m_pFrame + static_cast<size_t>(iLine) * mux::LINE_BYTES;
    const mux::SLineHeader header = mux::SLineHeader::Read(pLine);
    // The marker counts only beyond the minimum line; an earlier match is treated as an ordinary
    // header.
    if (iLine > mux::END_MARKER_MIN_LINE && header.IsEndMarker()) {
      m_iCurrLine = m_iScanEnd;  // nothing useful follows
      break;
    }
    if (header.IsDummy()) continue;
    const int iChannel = header.Channel();
    if (iChannel >= iChannels) continue;
    SVideoCaptureChannelParams& channel = pChannels[iChannel];
    // Noted for inactive channels too, before they are skipped.
    channel.m_bBlanking = header.IsBlanking();
    if (channel.m_bBlanking || !channel.m_bActive) continue;
    channel.m_iSourceLine = header.LineNumber();
    channel.m_iField = header.Field();
    const int iField = channel.m_iField;
    const bool bFirst = header.IsFirstLine();

    if (bFirst) {
      // A new field starts afresh: with the last row at -1, row 0 or 1 is the next expected, and a
      // run left over from before is not mixed with the new lines.
      channel.m_iLineJumps = 0;
      channel.m_iLastTargetLine = -1;
      channel.DropRun();
      if (iField == 1 && channel.m_iVertDecimation != 1) {
        // The second field of a decimated picture starts nothing.
      } else if (channel.m_iPicturesToSkip > 0) {
        // Counted down on field 0 alone; a start of field 1 leaves the count as it is.
        if (iField == 0) --channel.m_iPicturesToSkip;
        channel.m_bTakingPicture = false;
        continue;
      } else if (channel.m_aDecimators[iField].IsTimeToProcessFrame()) {
        channel.m_bTakingPicture = true;
        channel.m_aDecimators[iField].FrameProcessed();
      } else {
        continue;
      }
    }
    if (!channel.m_bTakingPicture) continue;

    const STarget target = TargetOfLine(channel, channel.m_iSourceLine, iField, bFirst);
    if (target.bCopied) {
      if (!target.bContinues) {
        // The last row is not moved on, so the missing row is still the one expected: after row 20
        // at decimation 1, row 24 is a jump and so is row 26. The last-line check below is skipped
        // as well.
        HandleLineJump(pChannels, iChannels, iChannel, iField, target.iLine, iLine, iCapturedFrames);
        continue;
      }
      if (!target.bInside) {
        // Nothing is copied, but the row counts as seen; otherwise the one after it would be taken
        // for a jump.
        channel.m_iLastTargetLine = target.iLine;
      } else {
        if (channel.m_iRunLineCount == 0) {
          channel.m_iRunStartLine = iLine;
          channel.m_iRunStartTarget = target.iLine;
          channel.m_iRunLineCount = 1;
        } else if (channel.m_iRunLineCount == 1) {
          channel.m_iRunLineStep = iLine - channel.m_iRunStartLine;
          channel.m_iRunLineCount = 2;
        } else if (iLine == channel.m_iRunLastLine + channel.m_iRunLineStep) {
          ++channel.m_iRunLineCount;
        } else {
          DemuxChannelLines(channel);
          channel.m_iRunStartLine = iLine;
          channel.m_iRunStartTarget = target.iLine;
          channel.m_iRunLineCount = 1;
        }
        channel.m_iRunLastLine = iLine;
        channel.m_iLastTargetLine = target.iLine;
      }
    }

    if (header.IsLastLine()) {
      DemuxChannelLines(channel);
      channel.m_bTakingPicture = false;
      // A picture for which no line was queued is not handed out, and the scan goes on.
      if (channel.m_ePictureState == PICTURE_LINES_QUEUED) {
        channel.m_ePictureState = PICTURE_HANDED_OUT;
        ++channel.m_iDemuxedFrames;
        ++m_iDemuxedFrameCount;
        m_llDemuxTime += static_cast<int64_t>(mu::GetTimestamp()) - llStart;
        // The picture's copies must be finished before the caller gets it. The time was added just
        // above, so this wait is not part of it.
        WaitForDMAMemCopy();
        return iChannel;
      }
    }
  }
  // Runs hold line numbers of this frame, so they have to become copies before StartFrame sets
  // another address. Copies may still be queued on return, and the frame's memory must stay
  // unchanged until WaitForDMAMemCopy has run.
  for (int i = 0; i < iChannels; ++i) DemuxChannelLines(pChannels[i]);
  m_llDemuxTime += static_cast<int64_t>(mu::GetTimestamp()) - llStart;
  return -1;
}

bool CMuxedFrameDemuxer::OpenCopyDevice() {
  if (m_iCopyFD >= 0) return true;
  if (m_pCopyAccess == nullptr) return false;
  m_iCopyFD = m_pCopyAccess->Open("/dev/dma_memcpy", O_RDWR | O_SYNC);
  return m_iCopyFD >= 0;
}

// Copies still queued are discarded, not written. The descriptor is forgotten even when closing
// fails.
void CMuxedFrameDemuxer::CloseCopyDevice() {
  if (m_iCopyFD < 0) return;
  if (m_pCopyAccess->Close(m_iCopyFD) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to close dma_memcpy device: (%d) %s", errno,
                    strerror(errno));
  }
  m_iCopyFD = -1;
  m_iQueuedCopies = 0;
}

// A full queue is written out first, which keeps the index within the array. The counter goes up
// on queueing, so it includes copies whose write fails later.
void CMuxedFrameDemuxer::QueueCopy(const dm365mmap_params& copy) {
  if (m_iQueuedCopies >= MAX_QUEUED_COPIES) FlushDMAMemCopy();
  m_aCopies[static_cast<size_t>(m_iQueuedCopies++)] = copy;
  ++m_llCopiesIssued;
}

void CMuxedFrameDemuxer::DemuxChannelLines(SVideoCaptureChannelParams& channel) {
  FUNC_STATE_ENTRY("VC::DCL");
  if (channel.m_iRunLineCount <= 0 || m_pFrame == nullptr) return;
  if (!OpenCopyDevice()) return;  // the run stays pending
  channel.m_ePictureState = PICTURE_LINES_QUEUED;
  const int d = channel.m_iHorzDecimation;
  // A row of samples spans width x 2 x decimation bytes of the line: 352 at decimation 2 span
  // 1408. If that exceeds a line, fewer samples are copied.
  const int iSamples = channel.m_iWidth * d * 2 > mux::LINE_BYTES ? mux::LINE_BYTES / (2 * d) : channel.m_iWidth;
  const int s = channel.m_iRunLineStep;
  const int c = channel.m_iRunLineCount;
  const int iTarget = channel.m_iRunStartTarget;
  // At decimation 1 a field fills every other row, so the target steps two lines at a time.
  const int iDstStep = channel.m_iVertDecimation == 1 ? 2 * channel.m_iLineLength : channel.m_iLineLength;
  const uint32_t b = m_uFramePhys + static_cast<uint32_t>(channel.m_iRunStartLine) * mux::LINE_BYTES;

  dm365mmap_params luma = {};
  // Brightness sits in every second byte from byte 9; at horizontal decimation 2 the copy takes
  // bytes 9, 13, 17 and so on. The counts are bytes per sample, samples per row and rows.
  luma.src = b + 9;
  luma.dst = channel.m_uLumaPhys + static_cast<uint32_t>(channel.m_iLineLength * iTarget);
  luma.srcbidx = 2 * d;
  luma.srccidx = s * mux::LINE_BYTES;
  luma.dstbidx = 1;
  luma.dstcidx = iDstStep;
  luma.acnt = 1;
  luma.bcnt = iSamples;
  luma.ccnt = c;
  luma.bcntrld = iSamples;
  luma.syncmode = 1;
  QueueCopy(luma);

  // Every second line of the run supplies colour. Five lines from row 0 give 3 colour rows
  // starting at 0; five lines from row 1 give 2, starting at colour row 1. A single line at an odd
  // row gives none.
  const int iChromaRows = c / 2 + ((iTarget % 2 == 0 && c % 2 == 1) ? 1 : 0);
  if (iChromaRows > 0) {
    // Starts from the luma copy and keeps its row step in the target. U and V share a plane, U in
    // the even bytes and V one byte further, hence the target step of 2.
    dm365mmap_params u = luma;
    u.src = b + 8;
    u.dst = channel.m_uChromaPhys + static_cast<uint32_t>(channel.m_iLineLength * ((iTarget + 1) / 2));
    u.srcbidx = 4 * d;
    u.srccidx = 2 * s * mux::LINE_BYTES;
    u.dstbidx = 2;
    u.bcnt = iSamples / 2;
    u.bcntrld = iSamples / 2;
    u.ccnt = iChromaRows;
    QueueCopy(u);
    dm365mmap_params v = u;
    v.src = b + 10;
    v.dst = u.dst + 1;
    QueueCopy(v);
  }
  // Checked only after the run's luma and colour copies are all queued.
  if (m_iQueuedCopies > FLUSH_ABOVE) FlushDMAMemCopy();
  channel.DropRun();
}

void CMuxedFrameDemuxer::FlushDMAMemCopy() {
  FUNC_STATE_ENTRY("VC::FDMAMC");
  FUNC_STATE_PARAM(m_iQueuedCopies);
  if (m_iQueuedCopies > 0 && m_iCopyFD >= 0 &&
      m_pCopyAccess->Write(m_iCopyFD, m_aCopies.data(), static_cast<size_t>(m_iQueuedCopies)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Demultiplexing copies failed: (%d) %s", errno,
                    strerror(errno));
  }
  m_iQueuedCopies = 0;
}

void CMuxedFrameDemuxer::WaitForDMAMemCopy() {
  FUNC_STATE_ENTRY("VC::WFDMAMC");
  // Queued copies go out first, or the wait would not cover them.
  if (m_iQueuedCopies > 0) FlushDMAMemCopy();
  if (m_iCopyFD >= 0) m_pCopyAccess->Write(m_iCopyFD, nullptr, 0);
}

// Lists the headers from the first line to the scan end without moving the scan position. Returns
// the length without the terminator.
int CMuxedFrameDemuxer::ReportMuxedFrameStructure(char* szBuffer, int iSize) const {
  if (m_pFrame == nullptr || szBuffer == nullptr || iSize <= 0) return 0;
  int iWritten = 0;
  for (int iLine = m_iFirstLine; iLine < m_iScanEnd; ++iLine) {
    const mux::SLineHeader header =
        mux::SLineHeader::Read(m_pFrame + static_cast<size_t>(iLine) * mux::LINE_BYTES);
    char szLine[80];
    int iLength;
    if (header.IsDummy()) {
      iLength = snprintf(szLine, sizeof(szLine), "[%d] Dummy.\r\n", iLine);
    } else if (header.Channel() >= m_iNumInputs) {
      iLength = snprintf(szLine, sizeof(szLine), "[%d] Invalid channel %d\r\n", iLine, header.Channel());
    } else if (header.IsBlanking()) {
      iLength = snprintf(szLine, sizeof(szLine), "[%d] %d: Blanking\r\n", iLine, header.Channel());
    } else {
      iLength = snprintf(szLine, sizeof(szLine), "[%d] %d: f%d %d%s\r\n", iLine, header.Channel(), header.Field(),
                         header.LineNumber(), header.IsFirstLine() ? " bop" : "");
    }
    // Stops before a line that would not fit whole with its terminator: "[2] Dummy." with its line
    // end is 12 characters and needs 13 bytes of room.
    if (iLength <= 0 || iLength >= iSize - iWritten) break;
    // The terminator is copied too, and the next line overwrites it, so the text is ended after
    // each line.
    for (int i = 0; i <= iLength; ++i) szBuffer[iWritten + i] = szLine[i];
    iWritten += iLength;
  }
  return iWritten;
}
