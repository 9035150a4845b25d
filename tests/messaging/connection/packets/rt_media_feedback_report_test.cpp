// The real-time media feedback counters and their diagnostic line.
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/connection/packets/RTMediaFeedbackReport.h"

TEST(RTMediaFeedbackReport, DiagnosticLine) {
  SRTMediaFeedbackReport report;
  report.m_iArrived = 10;
  report.m_iMissing = 2;
  report.m_llData = 123456;
  report.m_llFirstTime = 0;
  report.m_llLastTime = 2500000;
  char acBuffer[128];
  const char* szExpected = "#arrived: 10 ; #missing: 2 ; data: 123456 bytes ; tspan: 2 seconds\r\n";
  EXPECT_EQ(report.DiagnosticInformation(acBuffer, sizeof(acBuffer)), static_cast<int>(strlen(szExpected)));
  EXPECT_STREQ(acBuffer, szExpected);

  // A short buffer gets a cut text; the result still tells the full length.
  char acSmall[10];
  EXPECT_EQ(report.DiagnosticInformation(acSmall, sizeof(acSmall)), static_cast<int>(strlen(szExpected)));
  EXPECT_STREQ(acSmall, "#arrived:");

  // Data beyond 32 bits and a span of a 64-bit microsecond clock.
  report.m_llData = 5000000000LL;
  report.m_llFirstTime = 4000000000000000LL;
  report.m_llLastTime = 4000000059999999LL;
  report.DiagnosticInformation(acBuffer, sizeof(acBuffer));
  EXPECT_STREQ(acBuffer, "#arrived: 10 ; #missing: 2 ; data: 5000000000 bytes ; tspan: 59 seconds\r\n");

  report.m_dwFlags = 7;
  report.m_iFourthCounter = 3;
  report.Reset();
  EXPECT_EQ(report.m_dwFlags, 0u);
  EXPECT_EQ(report.m_iArrived, 0);
  EXPECT_EQ(report.m_iMissing, 0);
  EXPECT_EQ(report.m_iFourthCounter, 0);
  EXPECT_EQ(report.m_llFirstTime, 0);
  EXPECT_EQ(report.m_llLastTime, 0);
  EXPECT_EQ(report.m_llData, 0);
}
