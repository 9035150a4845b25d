// The console's diagnostic list for the parameters documents it may get.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "control/carrier/CarrierHeader.h"
#include "tools/diagconsole/DiagConsole.h"

namespace {

// Runs the console object in-process, without a peer. A parameters document is sent through one
// pipe and read by the console, then the list it prints is collected from a second pipe and
// compared whole. Both pipes are filled before they are read, in one thread, so documents and
// answers must stay small enough for a pipe's buffer.
struct SListCase {
  const char* m_szParameters;  // null: no parameters reply at all
  const char* m_szPrinted;     // after the reply's own line
};

// Returns at end of file or on an error. End of file comes only when no write end is open any
// more.
std::string Drain(int fd) {
  std::string s;
  char ac[4096];
  for (;;) {
    const ssize_t i = read(fd, ac, sizeof(ac));
    if (i <= 0) return s;
    s.append(ac, static_cast<size_t>(i));
  }
}

TEST(DiagConsoleList, EachDocumentGivesItsAnswer) {
  const SListCase aCases[] = {
      {nullptr, "No device parameters.\r\n"},
      {"<vrx:P xmlns:vrx='u'", "Invalid parameters.\r\nNo device parameters.\r\n"},
      {"<vrx:P xmlns:vrx='u'/>", "Parameters Loaded.\r\nNo device config parameters.\r\n"},
      {"<vrx:P xmlns:vrx='u'><vrx:CaptureDeviceConfig/></vrx:P>",
       "Parameters Loaded.\r\nNo diagnostic information found.\r\n"},
      {"<vrx:P xmlns:vrx='u'><vrx:CaptureDeviceConfig><vrx:DiagnosticTypes><vrx:Other>x</vrx:Other>"
       "</vrx:DiagnosticTypes></vrx:CaptureDeviceConfig></vrx:P>",
       "Parameters Loaded.\r\nDiagnostic information list is empty.\r\n"},
      {"<vrx:P xmlns:vrx='u'><vrx:CaptureDeviceConfig><vrx:DiagnosticTypes>"
       "<vrx:DiagnosticType>Temp\xC3\xA9rature</vrx:DiagnosticType><vrx:DiagnosticType/>"
       "</vrx:DiagnosticTypes></vrx:CaptureDeviceConfig></vrx:P>",
       "Parameters Loaded.\r\n01: Temp\xC3\xA9rature\r\n02: \r\n"},
  };
  for (const SListCase& c : aCases) {
    SCOPED_TRACE(c.m_szParameters ? c.m_szParameters : "(none)");
    int afdReplies[2], afdOut[2];
    ASSERT_EQ(pipe2(afdReplies, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(afdOut, O_CLOEXEC), 0);
    {
      diagconsole::CDiagConsole console(-1, afdOut[1]);
      if (c.m_szParameters) {
        const std::string sXml = c.m_szParameters;
        ASSERT_TRUE(diagconsole::SendStructuredData(afdReplies[1], control::CarrierParameters,
                                                    static_cast<uint32_t>(sXml.size()), 0, sXml.data()));
        // The broken document must give true as well: it is reported in the output, not treated as
        // a failed read.
        EXPECT_TRUE(console.ReadVRXInput(afdReplies[0]));
      }
      console.ListDiagnosticInformation();
    }
    // Without this close the read in Drain would wait forever after the last byte.
    close(afdOut[1]);
    // In the last case the empty second element still takes a number, giving "02: " with nothing
    // behind it.
    EXPECT_EQ(Drain(afdOut[0]), c.m_szPrinted);
    close(afdOut[0]);
    close(afdReplies[0]);
    close(afdReplies[1]);
  }
}

}  // namespace
