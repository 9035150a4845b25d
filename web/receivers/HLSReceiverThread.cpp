// The HLS kind of the receiver: a live media playlist fetched again and
// again over one HTTP connection, its new segments fetched in order and
// given, as transport stream data, to the thread's own demultiplexer, whose
// frames are paced by their PES times (the sink stamps arrival).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "web/http/HttpClient.h"
#include "web/receivers/MediaStreamReceiver.h"
#include "web/receivers/PESPacer.h"
#include "web/receivers/ReceiverText.h"

namespace {

// Follows a live playlist and feeds its segments to a demultiplexer. HLSThreadMain polls the
// playlist, ParsePlaylist splits it into entries with ReadPlaylistLine, and SegmentRequestPath
// turns an entry into a path for the single HTTP client. Checked segment data then goes to
// ParseMPEGTS. The position in the stream is held in the thread function's locals, the next
// sequence number and the last entry, which outlive a streaming period. The pacer waits through
// WaitForStop, so a stop also cuts short the playing of a segment.
constexpr size_t kMaxPlaylistBody = 1u << 20;
// 32 MiB, against 1 MiB for a playlist; a size within this limit also fits the int that the
// segment length is cast to.
constexpr size_t kMaxSegmentBody = 32u << 20;

}  // namespace

namespace msr {

// Returns the length without the line end, or -1 at the end of the text, where sLine is left as it
// was. An empty line gives 0, so callers must test for a negative result. "a\r\nb" gives "a", then
// "b", then -1.
int ReadPlaylistLine(const char** ppCursor, const char* pEnd, std::string& sLine) {
  FUNC_STATE_ENTRY("GNPlL");
  const char* p = *ppCursor;
  if (p >= pEnd) return -1;
  const char* pLineEnd = p;
  while (pLineEnd < pEnd && *pLineEnd != '\n') ++pLineEnd;
  *ppCursor = pLineEnd < pEnd ? pLineEnd + 1 : pEnd;
  // Must follow the cursor update: with the end already moved back to the '\r', the cursor would
  // land on the '\n' and the next read would return an extra empty line.
  if (pLineEnd > p && pLineEnd < pEnd && pLineEnd[-1] == '\r') --pLineEnd;
  sLine.assign(p, pLineEnd);
  return static_cast<int>(sLine.size());
}

// Entries keep their order in the text, and tags other than the two below are ignored. The result
// is reset first, so a failed parse leaves no entries of an earlier playlist behind.
bool ParsePlaylist(const char* pText, size_t uLength, SPlaylist& playlist) {
  FUNC_STATE_ENTRY("MSR::PaPl");
  playlist = SPlaylist();
  const char* p = pText;
  const char* pEnd = pText + uLength;
  std::string sLine;
  // An empty text fails here too, because the first read returns -1.
  if (ReadPlaylistLine(&p, pEnd, sLine) < 0 || sLine != "#EXTM3U") return false;
  while (ReadPlaylistLine(&p, pEnd, sLine) >= 0) {
    if (sLine.empty()) continue;
    if (sLine[0] != '#') {
      playlist.m_vEntries.push_back(sLine);
      continue;
    }
    static const std::string kSequence = "#EXT-X-MEDIA-SEQUENCE:";
    static const std::string kTarget = "#EXT-X-TARGETDURATION:";
    // Only the start of the line is compared, and the number is read right behind it:
    // "#EXT-X-TARGETDURATION:8" gives 8.
    if (sLine.compare(0, kSequence.size(), kSequence) == 0)
      playlist.m_llMediaSequence = std::strtoll(sLine.c_str() + kSequence.size(), nullptr, 10);
    else if (sLine.compare(0, kTarget.size(), kTarget) == 0)
      playlist.m_iTargetDuration = std::atoi(sLine.c_str() + kTarget.size());
  }
  return true;
}

// False means the entry cannot be fetched over the open connection, and the caller skips it. A
// leading '/' is taken as the whole path; a relative entry is joined to the base, so "a.ts" with
// base "/live/" becomes "/live/a.ts".
bool SegmentRequestPath(const SStreamAddress& address, const std::string& sBasePath,
                        const std::string& sEntry, std::string& sPath) {
  if (sEntry.empty()) return false;
  if (sEntry[0] == '/') {
    sPath = sEntry;
    return true;
  }
  const size_t uScheme = sEntry.find("://");
  if (uScheme == std::string::npos) {
    sPath = sBasePath + sEntry;
    return true;
  }
  // A full URL is fetched over this connection only when it names its host and port.
  SStreamAddress entry;
  if (!SplitStreamAddress(sEntry, entry) || entry.m_eFormat != CF_HTTP || entry.m_bHasUserName)
    return false;
  // Port 80 is filled in before the comparison, so an entry without a port matches a connection to
  // 80 and is refused on one to 8080.
  if (entry.m_iPort == 0) entry.m_iPort = 80;
  // Hosts are compared as text: a name and its numeric address count as different servers.
  if (entry.m_sHost != address.m_sHost || entry.m_iPort != address.m_iPort) return false;
  sPath = entry.m_sPath.empty() ? "/" : entry.m_sPath;
  return true;
}

}  // namespace msr

void CMediaStreamReceiver::HLSThreadMain() {
  FUNC_STATE_ENTRY("MSR::HLSTM");
  CHttpClient client;
  CPESPacer pacer(
      [] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
      },
      [this](long long llMicroseconds) {
        // Rounds up to whole milliseconds, so a wait of 1 microsecond becomes 1 ms and not 0; 1001
        // microseconds become 2 ms.
        return WaitForStop(static_cast<unsigned long>((llMicroseconds + 999) / 1000));
      });
  std::unique_ptr<CMPEGTS_Parser> pDemux = std::make_unique<CMPEGTS_Parser>(m_pLogger, m_pSink, m_iIndex);
  pDemux->SetPacer(&pacer);
  const size_t uSlash = m_Address.m_sPath.rfind('/');
  // The slash stays in the base: "/live/index.m3u8" gives "/live/".
  const std::string sBasePath = uSlash == std::string::npos ? std::string() : m_Address.m_sPath.substr(0, uSlash + 1);
  std::string sETag;
  bool bHaveETag = false;
  // Sequence number of the segment wanted next; -1 until an entry of a numbered playlist has been
  // taken.
  long long llNextSequence = -1;
  std::string sLastEntry;
  // A GET on the open connection; one that finds it closed by the server
  // (HTTP/1.0 servers close after each reply) opens it again once.
  auto Fetch = [&](const std::string& sPath, msr::CBoundedBody& body) -> long long {
    long long llResult = -1;
    for (int iAttempt = 0; iAttempt < 2 && IsStreamingWanted(); ++iAttempt) {
      if (!client.IsConnected() &&
          !client.Connect(m_pProvider, nullptr, nullptr, m_Address.m_sHost.c_str(), m_Address.m_iPort))
        return -1;
      // Drops what a broken first attempt may have delivered, so that it does not mix with the
      // second reply.
      body.m_sData.clear();
      llResult = client.Get(sPath.c_str(), &body, 10000);
      // The second attempt is only for a failed Get that left the connection closed. A failure on
      // a connection still open goes back to the caller at once.
      if (llResult >= 0 || client.IsConnected()) break;
    }
    return llResult;
  };
  for (;;) {
    (void)m_evStart.Wait(INFINITE_TIMEOUT);
    if (m_bTerminating.load()) break;
    if (!m_bStreaming.load()) continue;
    pacer.Reset();
    auto tLastNew = std::chrono::steady_clock::now();
    int iTargetDuration = 10;
    while (IsStreamingWanted()) {
      msr::CBoundedBody playlistBody(kMaxPlaylistBody);
      const long long llGot = Fetch(m_Address.m_sPath, playlistBody);
      // Fetch also returns -1 on a stop, so this test comes first; otherwise a stop would be
      // logged and reported as a failed download.
      if (!IsStreamingWanted()) break;
      if (llGot < 0) {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to download file: %s [code=%lld]",
                        m_Address.m_sPath.c_str(), llGot);
        NotifyAvailability(false);
        // A refused connection returns at once: never spin on it.
        if (WaitForStop(1000)) break;
        continue;
      }
      // Read before any segment is fetched, since the same client serves those requests as well.
      std::string sReplyETag;
      const bool bReplyETag = client.GetHeaderValue("ETag", sReplyETag) && !sReplyETag.empty();
      msr::SPlaylist playlist;
      bool bNew = false;
      // An unchanged ETag means an unchanged playlist: parsing is skipped, bNew stays false and
      // the loop waits a second. Without an ETag each reply is parsed.
      if (!(bReplyETag && bHaveETag && sReplyETag == sETag)) {
        sETag = sReplyETag;
        bHaveETag = bReplyETag;
        if (!msr::ParsePlaylist(playlistBody.m_sData.data(), playlistBody.m_sData.size(), playlist)) {
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Invalid playlist file: %.*s",
                          static_cast<int>(std::min<size_t>(playlistBody.m_sData.size(), 256)),
                          playlistBody.m_sData.c_str());
          NotifyAvailability(false);
          if (WaitForStop(1000)) break;
          continue;
        }
        if (playlist.m_iTargetDuration > 0) iTargetDuration = playlist.m_iTargetDuration;
        // Only segments not sent before: by sequence number, else after the last one sent.
        size_t uFirst = 0;
        // With 105 wanted and a playlist of four entries from 103, llSkip is 2 and fetching starts
        // at 105. If the playlist already begins at 110, llSkip is negative and its first entry is
        // taken. A skip beyond the list is cut to its size, so nothing is fetched.
        if (playlist.m_llMediaSequence >= 0 && llNextSequence >= 0) {
          const long long llSkip = llNextSequence - playlist.m_llMediaSequence;
          uFirst = llSkip <= 0 ? 0 : static_cast<size_t>(std::min<long long>(llSkip, playlist.m_vEntries.size()));
        } else if (!sLastEntry.empty()) {
          // The loop runs to the end, so the last match counts when a name repeats. If the last
          // entry sent is gone from the list, uFirst stays 0 and the whole list is new.
          for (size_t u = 0; u < playlist.m_vEntries.size(); ++u)
            if (playlist.m_vEntries[u] == sLastEntry) uFirst = u + 1;
        }
        for (size_t u = uFirst; u < playlist.m_vEntries.size() && IsStreamingWanted(); ++u) {
          bNew = true;
          const std::string& sEntry = playlist.m_vEntries[u];
          // Advanced before the fetch, so a segment that fails or is skipped is not asked for
          // again. Entry 2 of a playlist starting at 103 is segment 105 and sets 106.
          if (playlist.m_llMediaSequence >= 0) llNextSequence = playlist.m_llMediaSequence + static_cast<long long>(u) + 1;
          sLastEntry = sEntry;
          if (u == uFirst) NotifyAvailability(true);
          std::string sPath;
          if (!msr::SegmentRequestPath(m_Address, sBasePath, sEntry, sPath)) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Playlist entry on another server skipped");
            continue;
          }
          msr::CBoundedBody segment(kMaxSegmentBody);
          const long long llSegment = Fetch(sPath, segment);
          if (!IsStreamingWanted()) break;
          if (llSegment < 0) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to download file: %s [code=%lld]",
                            sPath.c_str(), llSegment);
            continue;
          }
          // The data decides: servers label segments with all kinds of types.
          const std::string& s = segment.m_sData;
          // Transport stream packets are 188 bytes long and start with 0x47, so two packet starts
          // are checked. The size test comes first because s[188] exists only from 189 bytes on.
          if (s.size() <= 188 || s[0] != 0x47 || s[188] != 0x47) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Cannot recognize playlist entry with content type %s",
                            client.GetContentType().c_str());
            continue;
          }
          LogTextMessageF(m_pLogger, IBaseLogger::Status, "Parsing playlist entry: %s", sPath.c_str());
          ParseMPEGTS(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), true, pDemux);
        }
      }
      // After new segments the playlist is fetched again without a pause; the one-second wait is
      // for polls that brought nothing new.
      if (bNew) {
        tLastNew = std::chrono::steady_clock::now();
        continue;
      }
      // With a target duration of 10 this reports the stream as unavailable after more than 30
      // seconds without a new entry.
      if (std::chrono::steady_clock::now() - tLastNew > std::chrono::seconds(3 * iTargetDuration))
        NotifyAvailability(false);
      if (WaitForStop(1000)) break;
    }
    // The segment's last frame (the stop cuts its wait short).
    pDemux->FlushFrames();
  }
}
