// Arbitrary RTSP server replies into the push dialogue, one a line:
// "code cseq session|challenge|challenge...". Each request it makes keeps
// its head in whole CRLF lines, never carries the password in the clear,
// and the stage stays one of the dialogue's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/http/HttpAuthorization.h"
#include "web/streaming/RTSPPushDialogue.h"

namespace {

// A control character no reply value can bring back into a request.
const char kPassword[] = "pw\x01Secret";

const auto Digest = mu::DigestAnswerLine;

void CheckRequest(const std::string& sRequest) {
  if (sRequest.empty()) return;
  const size_t nHeadEnd = sRequest.find("\r\n\r\n");
  if (nHeadEnd == std::string::npos) __builtin_trap();
  for (size_t n = 0; n < nHeadEnd; ++n) {
    const char c = sRequest[n];
    if (c == '\n' && (n == 0 || sRequest[n - 1] != '\r')) __builtin_trap();
    if (c == '\r' && sRequest[n + 1] != '\n') __builtin_trap();
  }
  if (sRequest.find(kPassword) != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sText(reinterpret_cast<const char*>(pData), uSize);
  CRTSPPushDialogue dialogue(Digest);
  CRTSPPushDialogue::SSetup setup;
  setup.m_sStreamName = "rtsp://127.0.0.1/live/cam";
  setup.m_bAudio = uSize % 2 == 0;
  setup.m_bVideo = uSize % 3 != 0;
  setup.m_eProtocol = uSize % 5 == 0 ? TLP_UDP : TLP_TCP;
  setup.m_iAudioClientPort = 50000;
  setup.m_iVideoClientPort = 50002;
  setup.m_sUser = "pusher";
  setup.m_sPassword = kPassword;
  dialogue.Reset(setup);
  CheckRequest(dialogue.MakeAnnounce("v=0\r\n"));
  size_t nLine = 0;
  while (nLine < sText.size()) {
    size_t nEnd = sText.find('\n', nLine);
    if (nEnd == std::string::npos) nEnd = sText.size();
    const std::string sLine = sText.substr(nLine, nEnd - nLine);
    nLine = nEnd + 1;
    CRTSPPushDialogue::SReply reply;
    const char* p = sLine.c_str();
    char* pNext = nullptr;
    reply.m_iCode = static_cast<int>(strtol(p, &pNext, 10) % 1000);
    reply.m_iCSeq = static_cast<int>(strtol(pNext, &pNext, 10) % 100000);
    std::string sRest(pNext);
    size_t nBar = sRest.find('|');
    reply.m_sSession = sRest.substr(0, nBar);
    while (nBar != std::string::npos) {
      const size_t nNext = sRest.find('|', nBar + 1);
      reply.m_vAuthenticate.push_back(
          sRest.substr(nBar + 1, nNext == std::string::npos ? std::string::npos : nNext - nBar - 1));
      nBar = nNext;
    }
    reply.m_sTransport = sRest;
    std::string sRequest;
    (void)dialogue.HandleReply(reply, sRequest);
    CheckRequest(sRequest);
    if (dialogue.GetStage() < CRTSPPushDialogue::RCS_NOTHING_SENT ||
        dialogue.GetStage() > CRTSPPushDialogue::RCS_RECORD_REFUSED)
      __builtin_trap();
  }
  return 0;
}
