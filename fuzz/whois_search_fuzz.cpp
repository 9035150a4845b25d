// Whois replies and administration search texts from arbitrary bytes. The
// first byte chooses: even, the rest is a whois reply taken through the
// field, referral and mail-domain parsing (a referral is a plain host name
// of at most 253 characters, and every value lies within the reply); odd,
// it is a search text through SearchDevices and FindEntries over small
// tables (every index found names an entry of its table).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "admin/AddressInformation.h"
#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "core/TextConversion.h"

namespace {

void CheckReply(const char* pReply, int iLength) {
  const std::string sReply(pReply, static_cast<size_t>(iLength));
  std::string sValue;
  for (const char* szField : {"refer", "ReferralServer", "whois", "OrgName", "country", "netname"}) {
    if (CAddressInformationEntry::FindTextFieldValue(pReply, iLength, szField, sValue) &&
        sValue.size() > static_cast<size_t>(iLength))
      abort();
  }
  std::string sServer;
  if (CAddressInformationEntry::FindReferral(pReply, iLength, sServer)) {
    if (sServer.empty() || sServer.size() > CAddressInformationEntry::kMaxHostName) abort();
    for (const char c : sServer) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') abort();
    }
  }
  std::string sName;
  if (CAddressInformationEntry::FindCompanyNameFromEmailPattern(pReply, iLength, sName) &&
      (sName.empty() || sReply.find("@" + sName + ".") == std::string::npos))
    abort();
  std::string sOrganisation, sCountry;
  if (CAddressInformationEntry::ParseFinalReply(pReply, iLength, sOrganisation, sCountry) &&
      sOrganisation.size() > static_cast<size_t>(iLength))
    abort();
}

// The extension without a hub (its SearchDevices then finds no device), and
// access tables of their own for FindEntries.
CServerAdminWebExtension* Extension() {
  static CServerAdminWebExtension* pExtension = [] {
    CServerAdminWebExtension* p = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr);
    p->AddRef();
    return p;
  }();
  return pExtension;
}

CAccessPermissionTables& Tables() {
  static CAccessPermissionTables* pTables = [] {
    CAccessPermissionTables* p = new CAccessPermissionTables();
    p->Change([](CAccessPermissionTables::STables& tables) {
      tables.m_vUserPasswordTable.push_back({L"ann lee", L"p", L""});
      tables.m_vUserPasswordTable.push_back({L"<b>x</b>", L"p", L""});
      tables.m_vDevicePasswordTable.push_back({12, L"", L"H"});
      tables.m_vDevicePasswordTable.push_back({2147483647, L"", L"H"});
      tables.m_vDefaultDeviceAccessPermissionsTable.push_back({12, DAL_ACTIVE});
      tables.m_vDefaultUserAccessPermissionsTable.push_back({L"ann lee", DAL_PASSIVE});
      tables.m_vUserDeviceAccessPermissionsTable.push_back({L"ghost", 77, DAL_AWARE});
    });
    return p;
  }();
  return *pTables;
}

void CheckSearch(const char* pText, int iLength) {
  std::wstring wsText;
  (void)mu::ConvertString(pText, iLength, wsText);
  CDeviceIDsSet setDevices;
  Extension()->SearchDevices(wsText, setDevices);
  // The text's own digits as a device too, so the set is not always empty.
  const long lID = strtol(std::string(pText, static_cast<size_t>(iLength)).c_str(), nullptr, 10);
  if (lID > 0 && lID <= 2147483647L) setDevices.insert(static_cast<int>(lID));
  std::set<int> setUsers, setDeviceEntries, setDefaultDevices, setDefaultUsers, setUserDevices;
  CAccessPermissionTables* pTables = &Tables();
  pTables->FindEntries(wsText, setDevices, setUsers, setDeviceEntries, setDefaultDevices, setDefaultUsers,
                       setUserDevices);
  const CAccessPermissionTables::STables tables = pTables->Copy();
  const auto Within = [](const std::set<int>& set, size_t nSize) {
    return set.empty() || (*set.begin() >= 0 && static_cast<size_t>(*set.rbegin()) < nSize);
  };
  if (!Within(setUsers, tables.m_vUserPasswordTable.size()) ||
      !Within(setDeviceEntries, tables.m_vDevicePasswordTable.size()) ||
      !Within(setDefaultDevices, tables.m_vDefaultDeviceAccessPermissionsTable.size()) ||
      !Within(setDefaultUsers, tables.m_vDefaultUserAccessPermissionsTable.size()) ||
      !Within(setUserDevices, tables.m_vUserDeviceAccessPermissionsTable.size()))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1 || nSize > 200000) return 0;
  const char* pText = reinterpret_cast<const char*>(pData + 1);
  const int iLength = static_cast<int>(nSize - 1);
  if ((pData[0] & 1) == 0)
    CheckReply(pText, iLength);
  else
    CheckSearch(pText, iLength);
  return 0;
}
