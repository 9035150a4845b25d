// The built mediaunit of hardware version 13 on a temporary root, with MP4,
// file signing and a cut every two seconds set in its parameters file: a
// press of the action button records a chain of files, and each file's
// ".sig" is checked by pari-gp against the published point, with the digest
// taken by Python's hashlib from the file as stored. The key made at the
// first start stays 0600 and in no other file the unit writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/GpioRegisterModel.h"
#include "support/app/recorded_file_check.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/security/signature_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kSignModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kSignParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kKeyFile[] = "/etc/velmarix/data/VRX/MediaSignatureKey.txt";
const char kPublicFile[] = "/etc/velmarix/data/VRX/MediaSignaturePublic.txt";
const int kSignButtonPin = 29;  // hardware version 13; pressed is low

int ModeOf(const std::string& sPath) {
  struct stat st {};
  return stat(sPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The gp lines that check one file's signature text: valid as stored, not
// with one byte of the file flipped, not with s changed.
std::string CheckLines(const vrxtest::TempDir& dir, const std::string& sQ, const std::string& sFile,
                       const std::string& sName) {
  const std::string sOut = vrxtest::RunPython(
      "import hashlib, sys\n"
      "def h(data):\n"
      "    d = hashlib.sha1(data).digest()\n"
      "    H = [int.from_bytes(d[4 * i:4 * i + 4], 'big') for i in range(5)]\n"
      "    return H[0] + (H[1] << 32) + (H[2] << 64) + (H[3] << 96) + ((H[4] & 0xFFFF) << 128)\n"
      "data = bytearray(open(open(sys.argv[1]).read(), 'rb').read())\n"
      "print(h(bytes(data)))\n"
      "data[len(data) // 2] ^= 0x10\n"
      "print(h(bytes(data)))\n",
      sFile);
  const std::vector<std::string> vH = vrxtest::SplitLines(sOut);
  if (vH.size() < 2) return "report(\"" + sName + "-hash\", 0);\n";
  const std::string sSig = vrxtest::ReadFile(sFile.substr(0, sFile.size() - 4) + ".sig");
  (void)dir;
  return "rs = sigtext(\"" + sSig + "\");\n" + "report(\"" + sName + "-valid\", valid(" + sQ + ", " + vH[0] +
         ", rs[1], rs[2]));\n" + "report(\"" + sName + "-flipped\", valid(" + sQ + ", " + vH[1] +
         ", rs[1], rs[2]));\n" + "report(\"" + sName + "-changed\", valid(" + sQ + ", " + vH[0] +
         ", rs[1], (rs[2] + 1) % n));\n";
}

TEST(MediaUnitSignaturesEndToEnd, EveryCutFileIsSignedUnderThePublishedKey) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  {
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    EXPECT_EQ(run.Terminate(), 2);
  }
  const std::string sKey = vrxtest::ReadFile(sRoot + kKeyFile);
  ASSERT_EQ(sKey.size(), 61u) << "the first start makes the key";
  EXPECT_EQ(ModeOf(sRoot + kKeyFile), 0600);
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kSignParams,
                                     {{"<vrx:VideoFileFormat>Raw</vrx:VideoFileFormat>",
                                       "<vrx:VideoFileFormat>MP4</vrx:VideoFileFormat>"},
                                      {"<vrx:AudioVideoFileFormat>FLV</vrx:AudioVideoFileFormat>",
                                       "<vrx:AudioVideoFileFormat>MP4</vrx:AudioVideoFileFormat>"},
                                      {"<vrx:FileTimeSplitThreshold>0</vrx:FileTimeSplitThreshold>",
                                       "<vrx:FileTimeSplitThreshold>2</vrx:FileTimeSplitThreshold>"},
                                      {"<vrx:SignFiles>False</vrx:SignFiles>", "<vrx:SignFiles>True</vrx:SignFiles>"}}))
      << vrxtest::ReadFile(sRoot + kSignParams);
  CGpioRegisterModel button(sRoot + kSignModel, "");
  ASSERT_TRUE(button.IsOpen());
  ASSERT_TRUE(button.DriveInput(kSignButtonPin, 1));

  std::vector<std::string> vFiles;
  {
    const std::string sOut = dir.File("out2.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
    // A short press, held long enough for the 50 ms poll to see it.
    ASSERT_TRUE(button.DriveInput(kSignButtonPin, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(button.DriveInput(kSignButtonPin, 1));
    // Two files closed by the cut, signed on closing, and a third begun.
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] {
          std::vector<std::string> vSigs, vMedia;
          vrxtest::FindFiles(sRoot + "/media", ".sig", vSigs);
          vrxtest::FindFiles(sRoot + "/media", ".mp4", vMedia);
          // The third has its first bytes: a file the cut opened but nothing
          // reached yet is still empty when the unit ends.
          return vSigs.size() >= 2 && vMedia.size() >= 3 &&
                 std::all_of(vMedia.begin(), vMedia.end(), [](const std::string& s) {
                   struct stat st {};
                   return ::stat(s.c_str(), &st) == 0 && st.st_size > 0;
                 });
        },
        120))
        << vrxtest::ReadFile(sOut) << vrxtest::ReadFile(sRoot + CUnitRun::kLogFile);
    // SIGTERM closes, and so signs, the file being written.
    EXPECT_EQ(run.Terminate(), 2);
  }
  vrxtest::FindFiles(sRoot + "/media", ".mp4", vFiles);
  std::sort(vFiles.begin(), vFiles.end());
  ASSERT_GE(vFiles.size(), 3u);

  // Q from the public file, in the signature's hex form.
  const std::vector<std::string> vPublic = vrxtest::SplitLines(vrxtest::ReadFile(sRoot + kPublicFile));
  ASSERT_EQ(vPublic.size(), 2u);
  const size_t nColon = vPublic[0].find(':');
  ASSERT_NE(nColon, std::string::npos) << vPublic[0];
  const std::string sQ = vrxtest::GpNumber(mpz_class(vPublic[0].substr(0, nColon), 16)) + ", " +
                         vrxtest::GpNumber(mpz_class(vPublic[0].substr(nColon + 1), 16));
  std::string sLines = "report(\"published\", keymatches(\"" + sKey + "\", " + sQ + "));\n";
  for (size_t i = 0; i < vFiles.size(); ++i) {
    ASSERT_GT(ModeOf(vFiles[i].substr(0, vFiles[i].size() - 4) + ".sig"), 0) << "no signature beside " << vFiles[i];
    sLines += CheckLines(dir, sQ, vFiles[i], "file" + std::to_string(i));
  }
  const std::string sChecked = vrxtest::RunSignatureChecker(dir, sLines);
  EXPECT_NE(sChecked.find("published ok"), std::string::npos) << sChecked;
  for (size_t i = 0; i < vFiles.size(); ++i) {
    const std::string sName = "file" + std::to_string(i);
    EXPECT_NE(sChecked.find(sName + "-valid ok"), std::string::npos) << vFiles[i] << "\n" << sChecked;
    EXPECT_NE(sChecked.find(sName + "-flipped FAIL"), std::string::npos) << sChecked;
    EXPECT_NE(sChecked.find(sName + "-changed FAIL"), std::string::npos) << sChecked;
  }
  // The signed files are real recordings of the moving pattern.
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);

  // Across the restarts the key stayed what it was, and private.
  EXPECT_EQ(vrxtest::ReadFile(sRoot + kKeyFile), sKey);
  EXPECT_EQ(ModeOf(sRoot + kKeyFile), 0600);
  // No other file under the root, the log and parameters file among them,
  // nor the unit's output holds the key text.
  std::string sHolders;
  vrxtest::RunTool({"/bin/grep", "-rlF", "--", sKey, sRoot}, &sHolders);
  EXPECT_EQ(sHolders, sRoot + kKeyFile + "\n");
  for (const char* szOut : {"out1.txt", "out2.txt"})
    EXPECT_EQ(vrxtest::ReadFile(dir.File(szOut)).find(sKey), std::string::npos) << szOut;
  EXPECT_FALSE(vrxtest::ReadFile(sRoot + CUnitRun::kLogFile).empty());
  EXPECT_FALSE(vrxtest::ReadFile(sRoot + kSignParams).empty());
}

}  // namespace
