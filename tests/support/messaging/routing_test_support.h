// Test support for the hub's command routing: a streaming map that keeps
// its viewers the way the real one does (a stream per source from its first
// target to its last, destinations told apart by the target's kind),
// recorders that record the media traffic when told to, a factory that
// makes both, and a reader of the monitor messages a peer was sent.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messaging/hub/HubServices.h"
#include "records/MonitorMessage.h"
#include "support/messaging/hub_test_support.h"

namespace vrxtest {

// "<device>:<kind>:<index>" of a source.
inline std::string SourceText(const SStreamSource& source) {
  return std::to_string(source.m_iDeviceID) + ":" +
         std::to_string(static_cast<int>(source.m_eChannelType)) + ":" +
         std::to_string(source.m_iChannelIndex);
}

// The viewers of one source. A target of kind 0 is this unit's recording;
// the others are broadcast.
class CRoutingStream : public IMediaStream {
 public:
  bool Update(const SMediaPacket&, SBinaryPacketFields*, CMessagingConnnectionContext*) override {
    return false;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    vTargets.clear();
    for (const auto& target : m_setTargets) vTargets.push_back({target.first, target.second});
  }
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }
  int GetNumEncoderTargets(EMediaStreamDestination eDestination) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return 0;
    return CountOf_Locked(eDestination == MSD_RECORDING);
  }
  void SetMediaTrafficRecorderID(int iRecorderID) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_iRecorderID = iRecorderID;
  }
  int RecorderID() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iRecorderID;
  }

  // What the map does under its own lock.
  bool Add(const SStreamTarget& target, bool& bFirstOfDestination) {
    std::lock_guard<std::mutex> lock(m_mtx);
    const bool bWasEmpty = m_setTargets.empty();
    bFirstOfDestination = CountOf_Locked(target.m_eType == STT_UNDEFINED) == 0;
    m_setTargets.insert({target.m_eType, target.m_dwID});
    return bWasEmpty;
  }
  // True when the stream has no target left.
  bool Remove(const SStreamTarget& target, bool& bDestinationEmptied) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_setTargets.erase({target.m_eType, target.m_dwID});
    bDestinationEmptied = CountOf_Locked(target.m_eType == STT_UNDEFINED) == 0;
    return m_setTargets.empty();
  }

 private:
  int CountOf_Locked(bool bRecording) const {
    int iCount = 0;
    for (const auto& target : m_setTargets)
      if ((target.first == STT_UNDEFINED) == bRecording) ++iCount;
    return iCount;
  }
  std::mutex m_mtx;
  std::set<std::pair<EStreamTargetType, uint32_t>> m_setTargets;
  int m_iRecorderID = -1;
};

// A streaming map of CRoutingStreams that notes, in order, "connect",
// "headers" and "disconnect" with the source and "<kind>/<ID>" of the
// target.
class CRoutingStreamingMap : public CTestStreamingMap {
 public:
  using CTestStreamingMap::Disconnect;

  IMediaStream* Connect(const SStreamSource& source, const SStreamTarget& target, bool& bNewStream,
                        bool& bFirstOfDestination, CStickyScope& scope) override {
    CStickyPtr<CRoutingStream> pStream;
    {
      std::lock_guard<std::mutex> lock(m_mtxRouting);
      CStickyPtr<CRoutingStream>& pSlot = m_mapStreams[source];
      if (!pSlot) pSlot.Reset(new AutoDeleteThreadObjectImpl<CRoutingStream>());
      pStream = pSlot;
      bNewStream = pStream->Add(target, bFirstOfDestination);
      m_vNotes.push_back("connect " + SourceText(source) + " " + TargetText(target));
    }
    scope.Assign(static_cast<IMediaStream*>(pStream.Get()));
    return pStream.Get();
  }
  void Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& bNotRequired,
                  bool& bDestinationEmptied) override {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    m_vNotes.push_back("disconnect " + SourceText(source) + " " + TargetText(target));
    bDestinationEmptied = false;
    bNotRequired = true;
    auto it = m_mapStreams.find(source);
    if (it == m_mapStreams.end()) return;
    bNotRequired = it->second->Remove(target, bDestinationEmptied);
    if (bNotRequired) m_mapStreams.erase(it);
  }
  void SendStreamHeadersToTarget(const SStreamSource& source, const SStreamTarget& target) override {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    m_vNotes.push_back("headers " + SourceText(source) + " " + TargetText(target));
  }
  void GetDeviceStreamSources(int iDeviceID, std::vector<SStreamSource>& vSources) override {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    for (const auto& entry : m_mapStreams)
      if (entry.first.m_iDeviceID == iDeviceID) vSources.push_back(entry.first);
  }

  // The stream of the source (null when there is none), counted.
  CStickyPtr<CRoutingStream> Stream(const SStreamSource& source) {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    auto it = m_mapStreams.find(source);
    return it == m_mapStreams.end() ? CStickyPtr<CRoutingStream>() : it->second;
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    return m_vNotes;
  }
  void ClearNotes() {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    m_vNotes.clear();
  }

 private:
  static std::string TargetText(const SStreamTarget& target) {
    return std::to_string(static_cast<int>(target.m_eType)) + "/" + std::to_string(target.m_dwID);
  }
  std::mutex m_mtxRouting;
  std::map<SStreamSource, CStickyPtr<CRoutingStream>> m_mapStreams;
  std::vector<std::string> m_vNotes;
};

// Recorders that record every stream's traffic while m_bRecordTraffic is
// set; each SetupRecorder is noted as "setup <device> v<video> a<audio>
// r<reasons>" and answers a new recorder identity (1, 2, ...), each stop
// as "stop <source>".
class CRoutingRecorders : public CTestRecorders {
 public:
  bool IsRecordingMediaTraffic() override { return m_bRecordTraffic.load(); }
  int SetupRecorder(const SCaptureDeviceCommand& command, unsigned int uReasons) override {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    m_vNotes.push_back("setup " + std::to_string(command.m_iDeviceID) + " v" +
                       std::to_string(command.m_iVideoChannel) + " a" +
                       std::to_string(command.m_iAudioChannel) + " r" + std::to_string(uReasons));
    return ++m_iLastID;
  }
  void StopUnnecessaryMediaTrafficRecording(const SStreamSource& source) override {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    m_vNotes.push_back("stop " + SourceText(source));
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(m_mtxRouting);
    return m_vNotes;
  }

  std::atomic<bool> m_bRecordTraffic{false};

 private:
  std::mutex m_mtxRouting;
  std::vector<std::string> m_vNotes;
  int m_iLastID = 0;
};

// Makes the routing streaming map and recorders for one hub and keeps them
// for the test.
class CRoutingServices : public IHubServicesFactory {
 public:
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override {
    m_pMap->AddRef();
    return m_pMap.Get();
  }
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CRoutingStreamingMap& Map() { return *m_pMap.Get(); }
  CRoutingRecorders& Recorders() { return *m_pRecorders.Get(); }

 private:
  CStickyPtr<CRoutingStreamingMap> m_pMap{new AutoDeleteThreadObjectImpl<CRoutingStreamingMap>()};
  CStickyPtr<CRoutingRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CRoutingRecorders>()};
};

// The monitor messages among the XML messages a peer was sent, in order.
inline std::vector<SMonitorMessage> SentMonitorMessages(const std::string& sSent) {
  std::vector<SMonitorMessage> vMessages;
  const std::string sOpen = "<vrx:Message";
  const std::string sClose = "</vrx:Message>";
  for (size_t nAt = sSent.find(sOpen); nAt != std::string::npos; nAt = sSent.find(sOpen, nAt + 1)) {
    const size_t nEnd = sSent.find(sClose, nAt);
    if (nEnd == std::string::npos) break;
    const std::string sText = sSent.substr(nAt, nEnd + sClose.size() - nAt);
    CEasyXML document;
    CEasyXMLNode xnRoot = document.LoadFromText(sText.data(), static_cast<int>(sText.size()));
    if (!xnRoot.IsValid()) continue;
    for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
      std::wstring wsName;
      if (!xn.GetName(wsName) || wsName != L"vrx:MonitorCommand") continue;
      SMonitorMessage message;
      if (message.FromXML(xn)) vMessages.push_back(message);
    }
  }
  return vMessages;
}

// The commands the "Device Command Rejected" messages among them carry.
inline std::vector<SCaptureDeviceCommand> RejectedCommands(const std::string& sSent) {
  std::vector<SCaptureDeviceCommand> vCommands;
  for (const SMonitorMessage& message : SentMonitorMessages(sSent)) {
    if (message.m_iType != SMonitorMessage::MMT_DEVICE_COMMAND_REJECTED) continue;
    CEasyXML document;
    CEasyXMLNode xnCommand = document.LoadFromText(message.m_wsValue.c_str());
    SCaptureDeviceCommand command;
    if (xnCommand.IsValid() && command.SyncXML(xnCommand, false)) vCommands.push_back(command);
  }
  return vCommands;
}

}  // namespace vrxtest
