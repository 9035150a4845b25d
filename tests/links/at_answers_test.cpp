// The AT answer readers against the answer forms modems send.
#include <gtest/gtest.h>

#include <string>

#include "links/modems/ATAnswers.h"

namespace {

// Pins down which modem answers the atm readers accept and what they extract, along with the
// helpers that check, complete and mask commands. The tests share no state: each passes literal
// texts to the functions and compares the results, in tables where many forms matter. The answer
// parsers take a pointer and an int length, which Len supplies for the table cases, so an answer
// can be cut off at any point. Several cases refuse a value whose line end has not arrived, since
// more of it could still follow.
int Len(const std::string& s) { return static_cast<int>(s.size()); }

TEST(ATAnswers, OkAndErrorAnywhereInTheAnswer) {
  // The two readers are not opposites: both can be false, for instance while an answer is still
  // arriving. An echoed command or a result line before the OK does not matter, but the line end
  // after it does.
  const struct {
    const char* szAnswer;
    bool bOK;
    bool bError;
  } aCases[] = {
      {"\r\nOK\r\n", true, false},
      {"ATE0\r\r\nOK\r\n", true, false},
      {"\r\n+CSQ: 15,99\r\n\r\nOK\r\n", true, false},
      {"\r\nERROR\r\n", false, true},
      {"\r\nERRCODE 3\r\n", false, true},
      {"\r\nErrCode 3\r\n", false, true},
      {"\r\n+CME ERROR: 16\r\n", false, false},  // an answer without OK: the caller reads it
      {"OK", false, false},
      {"\r\nOK", false, false},  // not complete yet
      {"", false, false},
  };
  for (const auto& c : aCases) {
    const std::string s = c.szAnswer;
    EXPECT_EQ(atm::IsATAnswerOK(s.data(), Len(s)), c.bOK) << s;
    EXPECT_EQ(atm::IsATAnswerError(s.data(), Len(s)), c.bError) << s;
  }
  // A negative length counts as no answer, although the pointer leads to an OK. Taken as an
  // unsigned size it would send the search far past the literal.
  EXPECT_FALSE(atm::IsATAnswerOK("\nOK\r", -1));
}

TEST(ATAnswers, TidyingIdentityAnswers) {
  // The line ends around the name and the closing OK are both taken off.
  EXPECT_EQ(atm::TidyAnswer("\r\nMC7710\r\n\r\nOK\r\n", 16), "MC7710");
  EXPECT_EQ(atm::TidyAnswer("\r\n\r\n", 4), "");
  // Endings are compared with that of "\r\nOK\r\n", so a lone "\r\n" is cut even without an OK. In
  // the next case the last characters, "O" and "\n", already differ and nothing is cut.
  EXPECT_EQ(atm::RemoveLastOK("EC25\r\n"), "EC25");  // the longest ending in common
  EXPECT_EQ(atm::RemoveLastOK("EC25\r\n\r\nO"), "EC25\r\n\r\nO");  // not an ending of it
  EXPECT_EQ(atm::RemoveLastOK("EC25"), "EC25");
  EXPECT_EQ(atm::RemoveLastOK("\r\nOK\r\n"), "");
}

TEST(ATAnswers, SignalQuality) {
  // The strength scales 0 to 31 onto 0 to 255 and drops the fraction: 15 * 255 / 31 is 123.4, so
  // 123. The standard's 99 for "not known" and a missing number both give -1, yet the parser still
  // returns true because the token was there.
  const struct {
    const char* szAnswer;
    bool bToken;
    int iStrength;
  } aCases[] = {
      {"\r\n+CSQ: 31,99\r\n\r\nOK\r\n", true, 255},
      {"\r\n+CSQ: 15,99\r\n\r\nOK\r\n", true, 123},
      {"\r\n+CSQ: 0,99\r\n", true, 0},
      {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", true, -1},
      {"\r\n+CSQ: \r\n", true, -1},
      {"\r\nOK\r\n", false, -1},
  };
  for (const auto& c : aCases) {
    const std::string s = c.szAnswer;
    int iRssi = -7;
    EXPECT_EQ(atm::ParseSignalQuality(s.data(), Len(s), iRssi), c.bToken) << s;
    // Without the token iRssi may still hold its starting -7, so the strength is looked at only
    // when the token was found.
    if (c.bToken) {
      EXPECT_EQ(atm::SignalStrengthFromRssi(iRssi), c.iStrength) << s;
    }
  }
}

TEST(ATAnswers, Registration) {
  // The status is the second number, so "0,5" gives 5, and fields after it are ignored. A token
  // with an unusable line is told apart from no token at all. In those rows iStatus is only a
  // filler and is not compared.
  const struct {
    const char* szAnswer;
    atm::ERegistrationParse eParse;
    int iStatus;
  } aCases[] = {
      {"\r\n+CREG: 0,5\r\n\r\nOK\r\n", atm::RP_STATUS, 5},
      {"\r\n+CREG: 2,3\r\n\r\nOK\r\n", atm::RP_STATUS, 3},
      {"\r\n+CREG: 0,2\r\n\r\nOK\r\n", atm::RP_STATUS, 2},
      {"\r\n+CREG: 2,1,\"1A2B\",\"00C3\"\r\n", atm::RP_STATUS, 1},
      {"\r\n+CREG: 0\r\n\r\nOK\r\n", atm::RP_BAD_LINE, 0},  // the comma of the next line is not taken
      {"\r\n+CREG: 0,5", atm::RP_BAD_LINE, 0},
      {"\r\nOK\r\n", atm::RP_NO_TOKEN, 0},
  };
  for (const auto& c : aCases) {
    const std::string s = c.szAnswer;
    int iStatus = -1;
    EXPECT_EQ(atm::ParseRegistration(s.data(), Len(s), iStatus), c.eParse) << s;
    if (c.eParse == atm::RP_STATUS) {
      EXPECT_EQ(iStatus, c.iStatus) << s;
    }
  }
}

TEST(ATAnswers, OperatorNameNeedsThreeCommas) {
  // The name lies between the second and the third comma, so without the third its end is not
  // known. Quotes are dropped where present, and a bare number such as 26201 is taken as it
  // stands.
  const struct {
    const char* szAnswer;
    bool bFound;
    const char* szOperator;
  } aCases[] = {
      {"\r\n+COPS: 0,0,\"Simulated Net\",2\r\n\r\nOK\r\n", true, "Simulated Net"},
      {"\r\n+COPS: 0,2,26201,7\r\n", true, "26201"},
      {"\r\n+COPS: 0,0,\"Net\"\r\n\r\nOK\r\n", false, ""},  // two commas
      {"\r\n+COPS: 0\r\n\r\nOK\r\n", false, ""},
      {"\r\nOK\r\n", false, ""},
  };
  for (const auto& c : aCases) {
    const std::string s = c.szAnswer;
    // The starting text makes a parser that returns true without writing the name fail the
    // comparison.
    std::string sOperator = "unchanged";
    EXPECT_EQ(atm::ParseOperatorName(s.data(), Len(s), sOperator), c.bFound) << s;
    if (c.bFound) {
      EXPECT_EQ(sOperator, c.szOperator);
    }
  }
}

TEST(ATAnswers, QuectelTemperatures) {
  struct SCase {
    const char* szAnswer;
    bool bValid;
    int iCommas;
    int iPmic, iXo, iPa;  // -1: not given
  };
  // Two commas make an answer valid, even with an empty field between them, which is then marked
  // as not given. With only one comma nothing is handed over, not even the two readable numbers,
  // but the commas are still counted.
  const SCase aCases[] = {
      {"\r\n+QTEMP: 30,31,32\r\n\r\nOK\r\n", true, 2, 30, 31, 32},
      {"\r\n+QTEMP: 30,31,32", true, 2, 30, 31, 32},  // the third field ends with the answer
      {"\r\n+QTEMP: 30,31,32,\r\n", true, 3, 30, 31, 32},
      {"\r\n+QTEMP: 30,,32\r\n", true, 2, 30, -1, 32},
      {"\r\n+QTEMP: -5,31,32\r\n", true, 2, -5, 31, 32},
      {"\r\n+QTEMP: 30,31\r\n\r\nOK\r\n", false, 1, -1, -1, -1},
      {"\r\nOK\r\n", false, 0, -1, -1, -1},
  };
  for (const SCase& c : aCases) {
    const std::string s = c.szAnswer;
    atm::SQuectelTemperatures t;
    // Starting at -1 shows that the count is written even when the token is missing: the last row
    // expects 0.
    int iCommas = -1;
    EXPECT_EQ(atm::ParseQuectelTemperatures(s.data(), Len(s), t, iCommas), c.bValid) << s;
    EXPECT_EQ(iCommas, c.iCommas) << s;
    EXPECT_EQ(t.bPmic ? t.iPmic : -1, c.iPmic) << s;
    EXPECT_EQ(t.bXo ? t.iXo : -1, c.iXo) << s;
    EXPECT_EQ(t.bPa ? t.iPa : -1, c.iPa) << s;
  }
}

TEST(ATAnswers, SIMStatesInTheTablesOrder) {
  // The names overlap: "PH-SIM PIN" contains "SIM PIN", and "SIM PIN2" begins with it. A plain
  // search for the shorter name first would report the wrong state for the longer ones.
  const struct {
    const char* szAnswer;
    atm::ESIMState eState;
  } aCases[] = {
      {"\r\n+CPIN: READY\r\n\r\nOK\r\n", atm::SS_READY},
      {"\r\n+CME ERROR: SIM busy\r\n", atm::SS_BUSY},
      {"\r\n+CPIN: PH-SIM PIN\r\n", atm::SS_PH_SIM_PIN},
      {"\r\n+CPIN: PH-SIM PUK\r\n", atm::SS_PH_SIM_PUK},
      {"\r\n+CPIN: SIM PIN2\r\n", atm::SS_SIM_PIN2},
      {"\r\n+CPIN: SIM PUK2\r\n", atm::SS_SIM_PUK2},
      {"\r\n+CPIN: SIM PIN\r\n", atm::SS_SIM_PIN},
      {"\r\n+CPIN: SIM PUK\r\n", atm::SS_SIM_PUK},
      {"\r\n+CPIN: READY", atm::SS_UNKNOWN},  // " READY\r" is not complete
      {"\r\n+CME ERROR: 10\r\n", atm::SS_UNKNOWN},
  };
  for (const auto& c : aCases) {
    const std::string s = c.szAnswer;
    EXPECT_EQ(atm::ParseSIMState(s.data(), Len(s)), c.eState) << s;
  }
}

TEST(ATAnswers, CodesThatMayGoIntoACommand) {
  EXPECT_TRUE(atm::IsValidSIMCode(L"1234", false));
  EXPECT_TRUE(atm::IsValidSIMCode(L"12345678", false));
  EXPECT_TRUE(atm::IsValidSIMCode(L"12345678", true));
  // Besides the length limits of four and eight, these are characters that would change the
  // command: a quote would end the quoted code, and a carriage return would end the command and
  // let "AT+CFUN=0" run as another.
  for (const wchar_t* wsz : {L"", L"123", L"123456789", L"12\"4", L"1234\r", L"12a4", L"1234\rAT+CFUN=0"})
    EXPECT_FALSE(atm::IsValidSIMCode(wsz, false)) << wsz;
  // With the flag set, seven digits are too few, though they lie within the four to eight allowed
  // without it.
  EXPECT_FALSE(atm::IsValidSIMCode(L"1234567", true));
  EXPECT_TRUE(atm::IsValidAccessCode(L"Q582"));
  // The accepted form is one letter followed by three digits; these break its length, its first
  // character or its digits.
  for (const wchar_t* wsz : {L"", L"Q58", L"5823", L"Q5823", L"Q\"82", L"QA82"})
    EXPECT_FALSE(atm::IsValidAccessCode(wsz)) << wsz;
}

TEST(ATAnswers, IdentityNumbersAndSingleNumberLines) {
  std::string sIMEI;
  EXPECT_TRUE(atm::FindIMEI("\r\n352099001761481\r\n\r\nOK\r\n", 27, sIMEI));
  EXPECT_EQ(sIMEI, "352099001761481");
  EXPECT_FALSE(atm::FindIMEI("\r\n3520990017", 12, sIMEI));  // the run may go on in the next read
  EXPECT_FALSE(atm::FindIMEI("\r\nOK\r\n", 6, sIMEI));
  int iValue = 0;
  // The number must have a line to itself: the "Temp" line is passed over, while "38 C" below is
  // refused.
  EXPECT_TRUE(atm::FindSingleDecimalNumberInResponse("\r\nTemp\r\n38\r\n\r\nOK\r\n", 19, iValue));
  EXPECT_EQ(iValue, 38);
  EXPECT_FALSE(atm::FindSingleDecimalNumberInResponse("\r\n38 C\r\n\r\nOK\r\n", 14, iValue));
  // Reading starts behind the token, so the 90 of the earlier line is not taken, and a minus sign
  // is allowed.
  EXPECT_TRUE(atm::FindNumberAfterToken("HI WARN: 90\r\nLO CRIT: -40\r\n", 26, "LO CRIT: ", 0, iValue));
  EXPECT_EQ(iValue, -40);
  EXPECT_FALSE(atm::FindNumberAfterToken("HI WARN: x\r\n", 12, "HI WARN: ", 0, iValue));
  // Refused although 1234567890 still fits a 32-bit int, so the limit lies below the range of the
  // type.
  EXPECT_FALSE(atm::FindNumberAfterToken("HI WARN: 1234567890\r\n", 21, "HI WARN: ", 0, iValue));
}

TEST(ATAnswers, Technologies) {
  std::string s;
  const std::string sCnti = "\r\n*CNTI: 0,HSPA\r\n\r\nOK\r\n";
  ASSERT_TRUE(atm::ParseSierraTechnology(sCnti.data(), Len(sCnti), s));
  EXPECT_EQ(s, "HSPA");
  // Without a line end the name could be incomplete, just as the missing closing quote makes it in
  // the Quectel case below.
  EXPECT_FALSE(atm::ParseSierraTechnology("*CNTI: 0,HSPA", 13, s));
  const std::string sQnw = "\r\n+QNWINFO: \"FDD LTE\",\"26201\",\"LTE BAND 3\",1300\r\n";
  ASSERT_TRUE(atm::ParseQuectelTechnology(sQnw.data(), Len(sQnw), s));
  EXPECT_EQ(s, "FDD LTE");
  EXPECT_FALSE(atm::ParseQuectelTechnology("+QNWINFO: \"FDD", 14, s));
  const std::string sHcsq = "\r\n^HCSQ: \"WCDMA\",30,30\r\n";
  ASSERT_TRUE(atm::ParseHuaweiTechnology(sHcsq.data(), Len(sHcsq), s));
  EXPECT_EQ(s, "WCDMA");
  EXPECT_FALSE(atm::ParseHuaweiTechnology("^HCSQ: \"\"", 10, s));
  // For _OCTI the second number selects the name, for _OWCTI the only one. A number without a name
  // gives nullptr, which callers must check before using the text.
  EXPECT_STREQ(atm::OptionGSMTechnology("_OCTI: 0,3\r\n", 12), "Edge");
  EXPECT_EQ(atm::OptionGSMTechnology("_OCTI: 0,0\r\n", 12), nullptr);
  EXPECT_STREQ(atm::OptionWCDMATechnology("_OWCTI: 4\r\n", 11), "WCDMA HSPA");
  EXPECT_EQ(atm::OptionWCDMATechnology("_OWCTI: 5\r\n", 11), nullptr);
}

TEST(ATAnswers, UserCommandLines) {
  // The test for "AT" ignores case but leaves the line as typed. In these cases lines of one or
  // two characters also stay as they are, while longer ones without "AT" get it in front.
  const struct {
    const char* szLine;
    const char* szSent;
  } aCases[] = {
      {"at+cgmi", "at+cgmi"},  // starts with "AT" once upper-cased: unchanged
      {"+CGMI", "AT+CGMI"},
      {"Z", "Z"},
      {"AT", "AT"},
      {"&F", "&F"},
      {"I3X", "ATI3X"},
  };
  for (const auto& c : aCases) EXPECT_EQ(atm::UserCommandLine(c.szLine), c.szSent);
}

TEST(ATAnswers, CommandsAreShownWithoutTheirCodes) {
  // The mask is eight asterisks whatever the code's length, so a four-digit code does not show as
  // one. Both codes of a pair are masked, quotes and the carriage return stay, and a query, which
  // holds no code, is unchanged.
  const struct {
    const char* szCommand;
    const char* szShown;
  } aCases[] = {
      {"AT+CPIN=\"1234\"\r", "AT+CPIN=\"********\"\r"},
      {"AT+CPIN=\"12345678\",\"4321\"", "AT+CPIN=\"********\",\"********\""},
      {"at+cpin=9876", "at+cpin=********"},
      {"AT!ENTERCND=\"Q582\"\r", "AT!ENTERCND=\"********\"\r"},
      {"AT+CPIN?\r", "AT+CPIN?\r"},
      {"AT+CSQ\r", "AT+CSQ\r"},
  };
  for (const auto& c : aCases) EXPECT_EQ(atm::MaskATCommand(c.szCommand), c.szShown);
}

}  // namespace
