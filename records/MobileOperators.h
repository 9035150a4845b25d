// The built-in mobile operator table: for each home network code (MCC and
// MNC) the operator's name and the access point with its PPP credentials,
// as UTF-8 texts. The table is generated (scripts/gen_mobile_operators.py)
// and ordered so that a code comes before every shorter code that is its
// prefix; the connection parameters take the first row whose code starts a
// SIM's IMSI.
#pragma once

struct SMobileOperator {
  char const* szHomeNetworkCode;  // MCC followed by MNC, 5 to 7 digits
  char const* szName;
  char const* szAPN;
  char const* szUserName;  // often empty
  char const* szPassword;  // often empty
};

extern const SMobileOperator g_MobileOperators[];
extern const int g_iMobileOperatorsCount;
