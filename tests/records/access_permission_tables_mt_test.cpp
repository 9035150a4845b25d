// The access permission tables shared by threads: every connection's input
// thread checks logins and levels while maintenance messages and the
// administration replace or edit the tables, and while two connections
// grant and refuse one user's access to a device at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/AccessPermissionTables.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using APT = CAccessPermissionTables;

constexpr int kRounds = 300;

// A stored form with iUsers users ("u0".. with password "pw"), each Active
// on device 5 and Passive by default, and the unlisted users let in.
std::wstring TablesDocument(int iUsers) {
  std::wstring wsUsers, wsDefaults, wsEntries;
  for (int i = 0; i < iUsers; ++i) {
    const std::wstring wsName = L"u" + std::to_wstring(i);
    wsUsers += L"<vrx:UserPasswordEntry vrx:UserName=\"" + wsName + L"\" vrx:Password=\"pw\"/>";
    wsDefaults += L"<vrx:AccessPermissionEntry vrx:UserName=\"" + wsName +
                  L"\" vrx:DeviceAccessLevel=\"Passive\"/>";
    wsEntries += L"<vrx:AccessPermissionEntry vrx:DeviceAccessLevel=\"Active\"><vrx:UserName>" + wsName +
                 L"</vrx:UserName><vrx:DeviceID>5</vrx:DeviceID></vrx:AccessPermissionEntry>";
  }
  return ElementDoc(L"vrx:AccessPermissionTables", L"",
                    L"<vrx:DefaultDeviceAccessLevel>Aware</vrx:DefaultDeviceAccessLevel>"
                    L"<vrx:AllowUnlistedUsers>True</vrx:AllowUnlistedUsers>"
                    L"<vrx:UserPasswordTable>" + wsUsers + L"</vrx:UserPasswordTable>"
                    L"<vrx:DefaultUserAccessPermissionsTable>" + wsDefaults +
                    L"</vrx:DefaultUserAccessPermissionsTable>"
                    L"<vrx:UserDeviceAccessPermissionsTable>" + wsEntries +
                    L"</vrx:UserDeviceAccessPermissionsTable>",
                    L"vrx:ServerParameters");
}

TEST(AccessPermissionTablesThreads, ReadersSeeWholeTablesWhileTheyAreReplacedAndEdited) {
  APT tables;
  ASSERT_TRUE(ReadInto(tables, TablesDocument(1), L"vrx:AccessPermissionTables"));
  const std::wstring wsSmall = TablesDocument(1);
  const std::wstring wsLarge = TablesDocument(12);

  std::atomic<bool> bWriting{true};
  std::atomic<int> iWrong{0};
  // Maintenance and administration: the tables replaced from their stored
  // form, grown and shrunk, and entries edited and removed by position.
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)ReadInto(tables, i % 2 ? wsLarge : wsSmall, L"vrx:AccessPermissionTables");
      (void)tables.SetUserDeviceAccessPermissionEntry(0, L"u0", 5, DAL_ADVANCED);
      (void)tables.SetUserEntry(0, L"u0", L"pw", true);
      (void)tables.RemoveUserDeviceAccessPermissionEntry(1);
      (void)tables.RemoveDefaultUserAccessPermissionEntry(2);
    }
    bWriting.store(false);
  });
  // Input threads: logins, levels, the administration search, saving.
  std::vector<std::thread> vReaders;
  for (int r = 0; r < 3; ++r) {
    vReaders.emplace_back([&, r] {
      const std::wstring wsUser = L"u" + std::to_wstring(r);
      while (bWriting.load()) {
        // u0 is listed in every form the writer leaves.
        if (!tables.AcceptUser(L"u0", L"pw") || tables.AcceptUser(L"u0", L"wrong")) iWrong.fetch_add(1);
        if (tables.GetUserDeviceAccessLevel(L"u0", 5) < DAL_ACTIVE) iWrong.fetch_add(1);
        (void)tables.IsUserDeviceAccessSufficient(wsUser, 5, DAL_PASSIVE);
        (void)tables.GetUserDeviceAccessLevel(wsUser, 6);
        (void)tables.FindUserDeviceAccessPermissionEntry(wsUser, 5);
        std::set<int> a, b, c, d, e;
        tables.FindEntries(L"Active", CDeviceIDsSet(), a, b, c, d, e);
        CEasyXML xml;
        CEasyXMLNode xnRoot = NewRoot(xml, L"vrx:ServerParameters");
        if (!tables.ToXML(xnRoot)) iWrong.fetch_add(1);
      }
    });
  }
  writer.join();
  for (std::thread& reader : vReaders) reader.join();
  EXPECT_EQ(0, iWrong.load());
}

TEST(AccessPermissionTablesThreads, GrantsAndRefusalsOfOneUserNeverDuplicateItsEntry) {
  APT tables;
  std::atomic<int> iGrantsChanged{0};
  std::atomic<int> iRefusalsChanged{0};
  std::vector<std::thread> vThreads;
  // Two connections grant, two refuse, the same user on the same device.
  for (int t = 0; t < 4; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          if (tables.RaiseUserDeviceAccess(L"tara", 5, DAL_ACTIVE)) iGrantsChanged.fetch_add(1);
        } else if (tables.RemoveUserDeviceAccess(L"tara", 5)) {
          iRefusalsChanged.fetch_add(1);
        }
        // The asking user is lowered at most once per grant it held.
        (void)tables.LowerUserDeviceAccess(L"sam", 6, DAL_AWARE, DAL_SEARCHABLE);
      }
    });
  }
  for (std::thread& thread : vThreads) thread.join();

  // Each grant that changed the tables appended the one entry, and each
  // refusal that changed them removed it: never two entries at once.
  const APT::STables copy = tables.Copy();
  const int iLeft = static_cast<int>(copy.m_vUserDeviceAccessPermissionsTable.size());
  ASSERT_LE(iLeft, 1);
  EXPECT_EQ(iGrantsChanged.load() - iRefusalsChanged.load(), iLeft);
  if (iLeft == 1) {
    EXPECT_EQ(copy.m_vUserDeviceAccessPermissionsTable[0].m_eLevel, DAL_ACTIVE);
  }
}

}  // namespace
