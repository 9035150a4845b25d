// The built mediaunit on a temporary root finds its internal recording
// storage, and the device event that says so goes to the day's events log
// under the root: each line a local time and the event's XML attributes,
// which python3's own XML parser reads back. A second start appends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

const char* const kLogFile = vrxtest::CUnitRun::kLogFile;
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";

// Every events log under the recordings folder, one "<relative path>\t<time>\t<Type>\t<DeviceID>"
// line per logged line, each line's attributes parsed as an XML element.
const char kReadEventsLogs[] = R"PY(
import os, re, sys
import xml.etree.ElementTree as ET
root = sys.argv[2]
for folder, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        if not re.fullmatch(r'EventsLog_\d{4}_\d{2}_\d{2}\.txt', name):
            continue
        path = os.path.join(folder, name)
        data = open(path, 'rb').read().decode('utf-8')
        if not data.endswith('\r\n'):
            print('UNTERMINATED ' + path)
        for line in data.split('\r\n')[:-1]:
            m = re.fullmatch(r'(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)', line)
            if not m:
                print('BAD ' + line)
                continue
            element = ET.fromstring('<e ' + m.group(2) + '/>')
            print('\t'.join([os.path.relpath(path, root), m.group(1), element.get('Type', ''),
                             element.get('DeviceID', '')]))
)PY";

std::vector<std::string> ReadEventsLogs(const std::string& sRecordings) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/python3", "-c", kReadEventsLogs, "-", sRecordings}, &sOut), 0);
  return vrxtest::SplitLines(sOut);
}

std::vector<std::string> Fields(const std::string& sLine) {
  std::vector<std::string> v;
  size_t uStart = 0;
  for (size_t u; (u = sLine.find('\t', uStart)) != std::string::npos; uStart = u + 1)
    v.push_back(sLine.substr(uStart, u - uStart));
  v.push_back(sLine.substr(uStart));
  return v;
}

// One start of the unit on the root, ended with SIGTERM once its main loop
// ran and the start's storage event is in the events logs (the storage is
// found on the unit's own thread, which may come after the loop's start).
void RunOnce(const std::string& sRoot, const std::string& sOutput, size_t nRun) {
  vrxtest::CUnitRun run(sRoot, vrxtest::FreeTcpPort(), sOutput, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  const bool bLooped = run.WaitForLoop(nRun);
  EXPECT_TRUE(bLooped) << vrxtest::ReadFile(sOutput);
  if (bLooped) {
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return ReadEventsLogs(sRoot + kRecordings).size() >= nRun; }))
        << vrxtest::ReadFile(sOutput);
    EXPECT_EQ(run.Terminate(), 2);
  }
}

TEST(MediaUnitEventsLog, TheStorageEventOfEachStartGoesToTheDaysEventsLog) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  RunOnce(sRoot, dir.File("out1.txt"), 1);
  const std::string sLog = vrxtest::ReadFile(sRoot + kLogFile);
  EXPECT_NE(sLog.find("Setting recording directory: /media/mmcblk0p1/vrx/Recordings/"), std::string::npos)
      << sLog;
  const std::string sDeviceID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
  ASSERT_FALSE(sDeviceID.empty());

  std::vector<std::string> vLines = ReadEventsLogs(sRoot + kRecordings);
  ASSERT_EQ(vLines.size(), 1u);
  std::vector<std::string> vFields = Fields(vLines[0]);
  ASSERT_EQ(vFields.size(), 4u) << vLines[0];
  // "YYYY/MM Month/DD/EventsLog_YYYY_MM_DD.txt", the folder's date and the file's the line's own.
  const std::string sDate = vFields[1].substr(0, 10);
  const std::string sY = sDate.substr(0, 4), sM = sDate.substr(5, 2), sD = sDate.substr(8, 2);
  EXPECT_EQ(vFields[0].substr(0, 8), sY + "/" + sM + " ");
  const std::string sTail = "/" + sD + "/EventsLog_" + sY + "_" + sM + "_" + sD + ".txt";
  ASSERT_GT(vFields[0].size(), sTail.size());
  EXPECT_EQ(vFields[0].substr(vFields[0].size() - sTail.size()), sTail);
  EXPECT_EQ(vFields[2], "Recordable Storage Existence");
  EXPECT_EQ(vFields[3], sDeviceID);

  // The next start finds the storage again and appends to the day's file
  // (unless the day changed in between: then the new day's file has it).
  RunOnce(sRoot, dir.File("out2.txt"), 2);
  vLines = ReadEventsLogs(sRoot + kRecordings);
  ASSERT_EQ(vLines.size(), 2u);
  vFields = Fields(vLines[1]);
  ASSERT_EQ(vFields.size(), 4u);
  EXPECT_EQ(vFields[2], "Recordable Storage Existence");
  EXPECT_EQ(vFields[3], sDeviceID);
}

}  // namespace
