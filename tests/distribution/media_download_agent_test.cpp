// A remote recording fetched into the downloads area by the media download
// agent over the test peer: ".partial" names while a file is incomplete,
// the media file sha256-equal and read by ffprobe, optional companions
// skipped, per-device folders, and hostile names or a planted link that
// fail while a canary outside stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "distribution/MediaDownloadAgent.h"
#include "support/distribution/download_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CTestDownloadHub;
using vrxtest::CTestUploadPeer;

// Widens byte by byte without decoding, so it is right only for plain ASCII names, which is what
// these tests pass.
std::wstring WideText(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The extension goes in unescaped and with its own dot: ".mp4" gives a usable name, while "../x"
// lets a test feed a path through the description.
std::string RecordingDescription(const std::string& sExtension, int iDeviceID) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vrx:MediaFileDescription xmlns:vrx=\"http://www.velmarix.com/VRX\">"
         "<vrx:MediaFileExtension>" +
         sExtension + "</vrx:MediaFileExtension><vrx:DeviceID>" + std::to_string(iDeviceID) +
         "</vrx:DeviceID><vrx:StartingTime>2026/12/19 14:05:09</vrx:StartingTime>"
         "<vrx:MediaFileType>Video File</vrx:MediaFileType></vrx:MediaFileDescription>";
}

// Hears the recording's end; at each write checks that the file being
// fetched exists only under its ".partial" name.
class COwnerSink : public IFileDownloadProgressInterface {
 public:
  // Rebuilds the local name from the reported one by putting the suffix before the last dot:
  // "rec.mp4" in folder D becomes "D/rec_Node.mp4". The reported name must contain a dot, since
  // substr throws when rfind finds none.
  void HandleTransportProgress(const std::wstring& wsFileName, uint64_t, uint64_t, int) override {
    ++m_iProgress;
    // Tests that leave the directory empty only count progress; the name check needs the local
    // folder.
    if (m_sLocalDirectory.empty()) return;
    std::string sName(wsFileName.begin(), wsFileName.end());
    const size_t nDot = sName.rfind('.');
    const std::string sLocal = m_sLocalDirectory + "/" + sName.substr(0, nDot) + m_sSuffix + sName.substr(nDot);
    // Both halves matter: the final name must be absent and the ".partial" name present at the
    // moment of the report. Failures are collected here and judged after the run.
    if (access(sLocal.c_str(), F_OK) == 0 || access((sLocal + ".partial").c_str(), F_OK) != 0)
      m_vViolations.push_back(sLocal);
  }
  // Ends are appended rather than overwritten, so comparing with a one-element vector also catches
  // a second report.
  void HandleTransferEnd(EFileTransferEndReason eReason) override { m_vEnds.push_back(eReason); }

  std::string m_sLocalDirectory;
  std::string m_sSuffix = "_Node";
  int m_iProgress = 0;
  std::vector<std::string> m_vViolations;
  std::vector<EFileTransferEndReason> m_vEnds;
};

// Member order is construction order: the collection needs the hub, the peer needs both, and the
// downloads path needs the temp directory. Tests declare the rig before their agents, so those
// pointers go first.
struct SMediaRig {
  CTestDownloadHub hub;
  CStickyPtr<CDownloadAgentsCollection> pAgents{new AutoDeleteThreadObjectImpl<CDownloadAgentsCollection>(&hub)};
  CTestUploadPeer peer{hub, *pAgents.Get(), 11};
  vrxtest::TempDir temp;
  CMediaRecorderConfiguration configuration;
  COwnerSink owner;
  std::string sDownloads = temp.File("downloads");

  SMediaRig() {
    pAgents->SetDownloadMode(3);
    (void)::mkdir(sDownloads.c_str(), 0700);
  }
  // The destructor body runs before any member is destroyed, so the collection lets go of its
  // agents while hub, peer and owner still exist.
  ~SMediaRig() { pAgents->ReleaseAllResources(); }

  // The agent is handed the address of this rig's owner and the collection's raw pointer, so the
  // rig must outlive it. Change the configuration before calling this.
  CStickyPtr<CMediaDownloadAgent> Make() {
    return CStickyPtr<CMediaDownloadAgent>(
        new AutoDeleteThreadObjectImpl<CMediaDownloadAgent>(pAgents.Get(), configuration, WideText(sDownloads), &owner));
  }
  // The key is the remote path, "directory/base.extension"; offering the same path again replaces
  // the bytes.
  void Offer(const std::string& sRemote, const std::string& sBytes) { peer.m_mapFiles[WideText(sRemote)] = sBytes; }
  // Runs the exchange until the owner heard the end (false after many periods).
  bool Run() {
    // The inner loop answers requests and runs due work until the peer has nothing left to answer;
    // only then does the clock move. The bound of 2000 rounds turns a stalled exchange into a
    // false result instead of a hang.
    for (int i = 0; i < 2000 && owner.m_vEnds.empty(); ++i) {
      while (peer.AnswerRequests()) hub.RunDue();
      hub.Advance(100000);
    }
    return !owner.m_vEnds.empty();
  }
};

// A failed ffmpeg run yields an empty string, which the caller's size assertion then catches. The
// low quantizer keeps the 200 frames (8 s at 25 per second) large enough to need several requests.
std::string MakeClip(const std::string& sPath) {
  const int iStatus = vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=320x240:rate=25:duration=8", "-c:v", "libx264", "-pix_fmt",
                                        "yuv420p", "-qp", "4", sPath});
  return iStatus == 0 ? vrxtest::ReadFile(sPath) : std::string();
}

TEST(MediaDownloadAgent, RemoteRecordingArrivesFileByFile) {
  SMediaRig rig;
  rig.peer.m_bShuffle = true;
  rig.peer.m_iDropPercent = 5;
  rig.peer.m_iRepeatPercent = 5;
  const std::string sClip = MakeClip(rig.temp.File("source.mp4"));
  ASSERT_GT(sClip.size(), 140000u);  // more than one request
  const std::string sIndex(3001, 'i');
  rig.Offer("2026-12-19/14_05_09_0012_1.mfd", RecordingDescription(".mp4", 12));
  rig.Offer("2026-12-19/14_05_09_0012_1.index", sIndex);
  // An empty companion is not a missing one: ".mif" must arrive with size 0, whereas the ".sig"
  // that is not offered must leave no local file.
  rig.Offer("2026-12-19/14_05_09_0012_1.mif", "");
  rig.Offer("2026-12-19/14_05_09_0012_1.mp4", sClip);  // no ".sig"
  CStickyPtr<CMediaDownloadAgent> pMedia = rig.Make();
  pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"2026-12-19", L"14_05_09_0012_1");
  pMedia->SetMediaFileTimes(L"2026/12/19 14:05:09", L"2026/12/19 14:15:09");
  // Set before the start so that the first write is already checked.
  rig.owner.m_sLocalDirectory = rig.sDownloads + "/2026-12-19";
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(rig.Run());
  // One end is expected for the whole recording, not one for each file fetched.
  EXPECT_EQ(rig.owner.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
  EXPECT_EQ(pMedia->GetState(), CMediaDownloadAgent::MDS_COMPLETE);
  EXPECT_GT(rig.owner.m_iProgress, 20);
  // The front() call is evaluated only when the expectation fails, so an empty vector is never
  // read.
  EXPECT_TRUE(rig.owner.m_vViolations.empty()) << rig.owner.m_vViolations.front();
  const std::string sLocal = rig.sDownloads + "/2026-12-19/14_05_09_0012_1_Node";
  EXPECT_EQ(vrxtest::ReadFile(sLocal + ".index"), sIndex);
  EXPECT_EQ(std::filesystem::file_size(sLocal + ".mif"), 0u);
  EXPECT_FALSE(std::filesystem::exists(sLocal + ".sig"));
  // Feeding the file through standard input keeps its path out of the output, so the two sums can
  // be compared as whole strings.
  const std::string sHave = vrxtest::ShellOutput("sha256sum < '" + sLocal + ".mp4'");
  EXPECT_EQ(sHave, vrxtest::ShellOutput("sha256sum < '" + rig.temp.File("source.mp4") + "'"));
  const std::string sProbe = vrxtest::ShellOutput(
      "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width -of csv=p=0 '" + sLocal +
      ".mp4'");
  EXPECT_NE(sProbe.find("h264,320"), std::string::npos) << sProbe;
  // No part is left, and the finished files carry the recording's end time.
  for (const auto& entry : std::filesystem::directory_iterator(rig.sDownloads + "/2026-12-19"))
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  struct stat st;
  ASSERT_EQ(stat((sLocal + ".mp4").c_str(), &st), 0);
  // This is the end time given to SetMediaFileTimes, ten minutes after the start time that the
  // description carries.
  mu::STimeComponents end(2026, 12, 19, 14, 15, 9);
  EXPECT_EQ(static_cast<long long>(st.st_mtime), end.GetStandardTimeValue());
  // Fetched again, everything is there: nothing to do.
  CStickyPtr<CMediaDownloadAgent> pAgain = rig.Make();
  pAgain->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"2026-12-19", L"14_05_09_0012_1");
  // The ".sig" skipped the first time does not count as something still to fetch.
  EXPECT_EQ(pAgain->StartDownload(), CMediaDownloadAgent::MSR_NOTHING_TO_FETCH);
}

TEST(MediaDownloadAgent, DeviceFolderAndMissingMediaFile) {
  SMediaRig rig;
  rig.configuration.m_bSeparateDownloadsDeviceFolders = true;
  // Only the description is offered, so the device id becomes known but the next required file
  // cannot be found.
  rig.Offer("day/rec.mfd", RecordingDescription(".mp4", 12));
  CStickyPtr<CMediaDownloadAgent> pMedia = rig.Make();
  pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"day", L"rec");
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(rig.Run());
  // The description moved into the device's folder once its id was read;
  // the media file is not on the peer, which ends the recording.
  EXPECT_EQ(rig.owner.m_vEnds, std::vector<EFileTransferEndReason>{FTER_FILE_NOT_FOUND});
  EXPECT_TRUE(std::filesystem::exists(rig.sDownloads + "/Device 12/day/rec_Node.mfd"));
  EXPECT_FALSE(std::filesystem::exists(rig.sDownloads + "/day/rec_Node.mfd"));
  EXPECT_EQ(pMedia->GetState(), CMediaDownloadAgent::MDS_STOPPED);
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 0);
}

TEST(MediaDownloadAgent, StoppingClosesTheCurrentFile) {
  SMediaRig rig;
  CStickyPtr<CMediaDownloadAgent> pMedia = rig.Make();
  pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"day", L"rec");
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  // The exchange is never run here: one file's agent is registered by the start alone, and
  // stopping must remove it at once.
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 1);
  pMedia->StopDownload(FTER_USER_ABORT);
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 0);
  EXPECT_EQ(pMedia->GetState(), CMediaDownloadAgent::MDS_STOPPED);
  EXPECT_TRUE(rig.owner.m_vEnds.empty());  // the owner stopped it
}

TEST(MediaDownloadAgent, HostileNamesStayOutOfTheDownloadsRoot) {
  // The first three cases spoil the directory and the rest the base name, including an empty one.
  struct SCase {
    const char* szDirectory;
    const char* szBase;
  } cases[] = {{"..", "rec"}, {"../up", "rec"}, {"/etc", "rec"}, {"day", ".."},
               {"day", "../rec"}, {"day", "a/b"}, {"day", "/abs"}, {"day", ""}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.szDirectory) + " " + c.szBase);
    SMediaRig rig;
    CStickyPtr<CMediaDownloadAgent> pMedia = rig.Make();
    pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, WideText(c.szDirectory), WideText(c.szBase));
    EXPECT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_FAILURE);
    // A fresh rig for each case makes this exact: the name is refused before any request leaves.
    EXPECT_TRUE(rig.hub.m_vSent.empty());
  }
  // An extension that leaves the folder ends the recording at the
  // description; a link planted as the directory is not followed, nor one
  // planted as a part's name.
  SMediaRig rig;
  const std::string sCanaryDir = rig.temp.File("outside");
  ASSERT_EQ(::mkdir(sCanaryDir.c_str(), 0700), 0);
  ASSERT_TRUE(vrxtest::WriteFile(sCanaryDir + "/canary", "keep"));
  rig.Offer("day/rec.mfd", RecordingDescription("../x", 12));
  CStickyPtr<CMediaDownloadAgent> pMedia = rig.Make();
  pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"day", L"rec");
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(rig.owner.m_vEnds, std::vector<EFileTransferEndReason>{FTER_FILE_READ_ERROR});
  // "linked" is an ordinary name, so the refusal has to come from what lies on disk, not from the
  // name check.
  ASSERT_EQ(::symlink(sCanaryDir.c_str(), (rig.sDownloads + "/linked").c_str()), 0);
  CStickyPtr<CMediaDownloadAgent> pLinked = rig.Make();
  pLinked->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"linked", L"rec");
  EXPECT_EQ(pLinked->StartDownload(), CMediaDownloadAgent::MSR_FAILURE);
  // A part's name planted as a link to the canary: removed, not written through.
  SMediaRig planted;
  // With only the description offered, the run ends on the missing media file, but by then the
  // description has been written and renamed, which is what the checks below need.
  planted.Offer("day/rec.mfd", RecordingDescription(".mp4", 12));
  ASSERT_EQ(::mkdir((planted.sDownloads + "/day").c_str(), 0700), 0);
  // This is the exact name the agent writes first: "rec", the "_Node" suffix, ".mfd" and
  // ".partial". Writing through the link would change the canary's "keep".
  ASSERT_EQ(::symlink((sCanaryDir + "/canary").c_str(), (planted.sDownloads + "/day/rec_Node.mfd.partial").c_str()), 0);
  CStickyPtr<CMediaDownloadAgent> pPlanted = planted.Make();
  pPlanted->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"day", L"rec");
  ASSERT_EQ(pPlanted->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(planted.Run());
  EXPECT_EQ(vrxtest::ReadFile(sCanaryDir + "/canary"), "keep");
  EXPECT_EQ(std::filesystem::directory_iterator(sCanaryDir)->path().filename(), "canary");
  EXPECT_TRUE(std::filesystem::is_regular_file(planted.sDownloads + "/day/rec_Node.mfd"));
}

}  // namespace
