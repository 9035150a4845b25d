// The media download agents the hub offers the layers above: a media
// download agent that is its own progress sink and passes the news to the
// owner. The sink lives inside the agent, so a file download agent that
// still holds the agent after a stop finds it whole; the stop clears the
// owner and waits for a callback that is passing it on.
#include <condition_variable>
#include <mutex>

#include "distribution/DownloadAgentsCollection.h"
#include "distribution/MediaDownloadAgent.h"

namespace {

class COwnerRelay final : public IFileDownloadProgressInterface {
 public:
  explicit COwnerRelay(IMediaDownloadOwner* pOwner) : m_pOwner(pOwner) {}
  void HandleTransferEnd(EFileTransferEndReason /*eReason*/) override {
    if (IMediaDownloadOwner* pOwner = Enter()) {
      pOwner->HandleMediaDownloadEnd();
      Leave();
    }
  }
  void HandleTransportProgress(const std::wstring&, uint64_t ullWritten, uint64_t ullSize, int) override {
    if (IMediaDownloadOwner* pOwner = Enter()) {
      pOwner->HandleMediaDownloadProgress(ullWritten, ullSize);
      Leave();
    }
  }
  // No owner call starts after this and none is running when it returns.
  void Detach() {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_pOwner = nullptr;
    m_cvIdle.wait(lock, [this] { return m_iRunning == 0; });
  }

 private:
  IMediaDownloadOwner* Enter() {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_pOwner) m_iRunning++;
    return m_pOwner;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (--m_iRunning == 0) m_cvIdle.notify_all();
  }

  std::mutex m_mtx;
  std::condition_variable m_cvIdle;
  IMediaDownloadOwner* m_pOwner;
  int m_iRunning = 0;
};

CMediaRecorderConfiguration AreaConfiguration(const SMediaDownloadsArea& area) {
  CMediaRecorderConfiguration configuration;
  configuration.m_bSeparateDownloadsDeviceFolders = area.m_bSeparateDeviceFolders;
  return configuration;
}

class CHubMediaDownload : public CMediaDownloadAgent, public IMediaDownload {
 public:
  CHubMediaDownload(CDownloadAgentsCollection* pAgents, const SMediaDownloadsArea& area, IMediaDownloadOwner* pOwner)
      : CMediaDownloadAgent(pAgents, AreaConfiguration(area), area.m_wsRoot, &m_Relay), m_Relay(pOwner) {}

  void SetRecordingRequest(int iDeviceID, EStorageHostType eHostType, EFileTransferCategory eCategory,
                           const std::wstring& wsDirectory, const std::wstring& wsName) override {
    SetDownloadRequestParams(iDeviceID, eHostType, eCategory, wsDirectory, wsName);
  }
  void SetRecordingTimes(const std::wstring& wsStart, const std::wstring& wsEnd) override {
    SetMediaFileTimes(wsStart, wsEnd);
  }
  bool StartRecordingDownload() override { return StartDownload() == MSR_STARTED; }
  void StopRecordingDownload() override {
    m_Relay.Detach();
    StopDownload(FTER_USER_ABORT);
  }

 private:
  // Built before the base uses it: the base only keeps its address.
  COwnerRelay m_Relay;
};

}  // namespace

CStickyPtr<IMediaDownload> CDownloadAgentsCollection::CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                                               IMediaDownloadOwner* pOwner) {
  return CStickyPtr<IMediaDownload>(new AutoDeleteThreadObjectImpl<CHubMediaDownload>(this, area, pOwner));
}
