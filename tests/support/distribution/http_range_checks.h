// The checks curl makes of a file served over HTTP by an upload agent, for
// any server that serves it (a test hub's front, the running unit's pages):
// the whole file and each range form, bodies sha256-equal to python3
// slices of the file; a range past the end answered 416 with the size;
// HEAD answered with the header alone and the right length; a zero-length
// file answered with a bare header, and the next request on the same
// connection (curl reusing it) answered in full.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

struct SCurlRun {
  int iExit = -1;
  std::string sOut;
  std::string sErr;
};

// Runs curl (-sS, a minute at most, then the arguments); its exit status,
// stdout and stderr. fnWhileRunning, when given, is called until it has
// ended (a test that serves on its own thread pumps there) and returns once
// curl has ended; without it the call waits.
using FnCurlWait = std::function<void(const std::function<bool()>& fnEnded)>;
inline SCurlRun RunCurl(const TempDir& temp, const std::vector<std::string>& vArgs,
                        const FnCurlWait& fnWhileRunning = nullptr) {
  std::vector<std::string> vAll = {"/usr/bin/curl", "-sS", "--max-time", "60"};
  vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
  const std::string sOut = temp.File("curl.out");
  const std::string sErr = temp.File("curl.err");
  SCurlRun run;
  const pid_t pid = SpawnWithOutput(vAll, sOut, sErr);
  if (pid <= 0) return run;
  int iStatus = 0;
  bool bEnded = false;
  if (fnWhileRunning) fnWhileRunning([&] { return bEnded = bEnded || waitpid(pid, &iStatus, WNOHANG) == pid; });
  if (!bEnded) bEnded = waitpid(pid, &iStatus, 0) == pid;
  run.iExit = bEnded && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  run.sOut = ReadFile(sOut);
  run.sErr = ReadFile(sErr);
  return run;
}

// Checks served by curl with fixed leading arguments (a user) against the
// URL of a stored file and the file itself.
class CHttpRangeChecks {
 public:
  using FnCurl = std::function<SCurlRun(const std::vector<std::string>&)>;
  CHttpRangeChecks(FnCurl fnCurl, const TempDir& temp) : m_fnCurl(std::move(fnCurl)), m_temp(temp) {}

  // The whole file, "100-199", "-500", "0-", "0-1,5-6" (several: ignored),
  // a start inside and an end past it; then past the end (416). The file
  // must hold more than 1000 bytes.
  void RangesAreSlices(const std::string& sUrl, const std::string& sPath) {
    const long long llSize = static_cast<long long>(std::filesystem::file_size(sPath));
    ASSERT_GT(llSize, 1000);
    struct SCase {
      std::string sRange;  // curl's -r, or none
      int iCode;
      long long llFirst, llCount;  // python3's slice
    };
    const std::vector<SCase> vCases = {
        {"", 200, 0, llSize},
        {"100-199", 206, 100, 100},
        {"-500", 206, llSize - 500, 500},
        {"0-", 200, 0, llSize},
        {"0-1,5-6", 200, 0, llSize},
        {"1000-", 206, 1000, llSize - 1000},
        {std::to_string(llSize - 17) + "-" + std::to_string(llSize + 5000), 206, llSize - 17, 17},
    };
    std::string sSlices = sPath + "\n";
    for (const SCase& c : vCases) sSlices += std::to_string(c.llFirst) + " " + std::to_string(c.llCount) + "\n";
    const std::vector<std::string> vExpected = SplitLines(RunPython(R"PY(
import hashlib, sys
lines = open(sys.argv[1]).read().split("\n")
data = open(lines[0], "rb").read()
for line in lines[1:]:
    if line:
        first, count = map(int, line.split())
        print(hashlib.sha256(data[first:first + count]).hexdigest())
)PY",
                                                                    sSlices));
    ASSERT_EQ(vExpected.size(), vCases.size());
    const std::string sBody = m_temp.File("body");
    const std::string sHeadFile = m_temp.File("head");
    for (size_t i = 0; i < vCases.size(); ++i) {
      const SCase& c = vCases[i];
      SCOPED_TRACE(c.sRange.empty() ? std::string("whole") : c.sRange);
      std::vector<std::string> vArgs = {"-o", sBody, "-D", sHeadFile, "-w", "%{http_code}"};
      if (!c.sRange.empty()) vArgs.insert(vArgs.end(), {"-r", c.sRange});
      vArgs.push_back(sUrl);
      const SCurlRun run = m_fnCurl(vArgs);
      EXPECT_EQ(run.iExit, 0) << run.sErr;
      EXPECT_EQ(run.sOut, std::to_string(c.iCode));
      EXPECT_EQ(Sha256Of(sBody), vExpected[i]);
      const std::string sHead = ReadFile(sHeadFile);
      EXPECT_NE(sHead.find("Content-Length: " + std::to_string(c.llCount) + "\r\n"), std::string::npos) << sHead;
      const std::string sRange = "Content-Range: bytes " + std::to_string(c.llFirst) + "-" +
                                 std::to_string(c.llFirst + c.llCount - 1) + "/" + std::to_string(llSize) + "\r\n";
      EXPECT_EQ(sHead.find(sRange) != std::string::npos, c.iCode == 206) << sHead;
    }
    for (const std::string& sRange : {std::to_string(llSize) + "-", std::to_string(llSize + 100) + "-" +
                                                                         std::to_string(llSize + 199)}) {
      SCOPED_TRACE(sRange);
      const SCurlRun run = m_fnCurl({"-o", sBody, "-D", sHeadFile, "-w", "%{http_code}", "-r", sRange, sUrl});
      EXPECT_EQ(run.sOut, "416");
      const std::string sHead = ReadFile(sHeadFile);
      EXPECT_NE(sHead.find("Content-Range: bytes */" + std::to_string(llSize) + "\r\n"), std::string::npos) << sHead;
      EXPECT_EQ(std::filesystem::file_size(sBody), 0u);
    }
  }

  // HEAD of the whole file and of a range: the header alone, its length.
  void HeadGivesTheLength(const std::string& sUrl, long long llSize) {
    for (const char* szRange : {"", "10-19"}) {
      SCOPED_TRACE(szRange);
      const bool bRange = *szRange != '\0';
      std::vector<std::string> vArgs = {"-I"};
      if (bRange) vArgs.insert(vArgs.end(), {"-r", szRange});
      vArgs.push_back(sUrl);
      const SCurlRun run = m_fnCurl(vArgs);
      EXPECT_EQ(run.iExit, 0) << run.sErr;
      EXPECT_EQ(run.sOut.rfind(bRange ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n", 0), 0u)
          << run.sOut;
      EXPECT_NE(run.sOut.find("Content-Length: " + std::to_string(bRange ? 10 : llSize) + "\r\n"),
                std::string::npos)
          << run.sOut;
      // Nothing after the header's end.
      EXPECT_EQ(run.sOut.size(), run.sOut.find("\r\n\r\n") + 4) << run.sOut;
    }
  }

  // The empty file, then the other one on the same connection (curl says
  // it reused it); the second body equals the file at sPath.
  void EmptyThenReused(const std::string& sEmptyUrl, const std::string& sUrl, const std::string& sPath) {
    const SCurlRun run = m_fnCurl({"-v", "-o", m_temp.File("empty"), "-D", m_temp.File("empty.head"), sEmptyUrl,
                                   "-o", m_temp.File("second"), sUrl});
    EXPECT_EQ(run.iExit, 0) << run.sErr;
    const std::string sEmptyHead = ReadFile(m_temp.File("empty.head"));
    EXPECT_EQ(sEmptyHead.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sEmptyHead;
    EXPECT_NE(sEmptyHead.find("Content-Length: 0\r\n"), std::string::npos) << sEmptyHead;
    EXPECT_EQ(std::filesystem::file_size(m_temp.File("empty")), 0u);
    EXPECT_TRUE(ReadFile(m_temp.File("second")) == ReadFile(sPath));
    EXPECT_NE(run.sErr.find("Re-using existing connection"), std::string::npos) << run.sErr;
  }

  static std::string Sha256Of(const std::string& sPath) {
    const std::string sLine = ShellOutput("sha256sum '" + sPath + "'");
    return sLine.substr(0, sLine.find(' '));
  }

 private:
  FnCurl m_fnCurl;
  const TempDir& m_temp;
};

}  // namespace vrxtest
