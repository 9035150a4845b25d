// The access permission tables: logins with plain and hashed passwords, the
// order in which a user's level on a device is found, the administration
// search and the stored form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "records/AccessPermissionTables.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using APT = CAccessPermissionTables;

// Upper-case MD5 digests of the UTF-8 texts, from an outside tool.
const wchar_t MD5_PASSWORD[] = L"5F9706BFAF87B74CDA08AE7B830DC6D0";     // "password"
// The two characters take five bytes in UTF-8, C3 A9 and E2 82 AC, so a login matches this digest
// only if the wide text is encoded as UTF-8 before it is hashed.
const wchar_t MD5_NON_ASCII[] = L"D75285EDBED0B771F00BBAEFC623C709";    // U+00E9 U+20AC
// Even an empty password has a full 32-character digest, so an entry holding this one counts as
// hashed, unlike an entry whose hash field is empty.
const wchar_t MD5_EMPTY[] = L"D41D8CD98F00B204E9800998ECF8427E";        // ""

const wchar_t kServerRoot[] = L"vrx:ServerParameters";
const wchar_t kTables[] = L"vrx:AccessPermissionTables";

// The tables written under a server settings root.
CEasyXML WrittenDoc(APT& tables) {
  CEasyXML xml;
  WriteUnderRoot(xml, tables, TOXML_SUCCEEDS, kServerRoot);
  return xml;
}

// Reads the tables from the body of a "vrx:AccessPermissionTables" element.
void ReadBody(APT& tables, std::wstring const& wsBody) {
  // The same tables object may be read into several times. ReadingRules depends on that to see
  // which values outlive a second document that does not mention them.
  ReadInto(tables, ElementDoc(kTables, L"", wsBody, kServerRoot), kTables);
}

// SetUserEntry only fills an entry that already exists, so an empty one is appended first and then
// addressed by the last index. With two users present the size becomes 3 and the new entry is
// number 2. bPlain chooses whether the text or its digest is kept.
void AddUser(APT& t, std::wstring const& wsName, std::wstring const& wsPassword, bool bPlain) {
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.emplace_back();
  });
  // The size is taken after Change has returned, so it counts the new entry. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  ASSERT_TRUE(t.SetUserEntry(static_cast<int>(t.Copy().m_vUserPasswordTable.size()) - 1, wsName, wsPassword, bPlain));
}
// Works like AddUser, but there is no choice of form: SetDeviceEntry keeps just the digest of the
// password, as PasswordsPlainAndHashed checks.
void AddDevice(APT& t, int iDevice, std::wstring const& wsPassword) {
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDevicePasswordTable.emplace_back();
  });
  ASSERT_TRUE(t.SetDeviceEntry(static_cast<int>(t.Copy().m_vDevicePasswordTable.size()) - 1, iDevice, wsPassword));
}
// Adds the level that a device gives to users who have no entry of their own for it.
void AddDefaultDevice(APT& t, int iDevice, EDeviceAccessLevel e) {
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultDeviceAccessPermissionsTable.emplace_back();
  });
  ASSERT_TRUE(t.SetDefaultDeviceAccessPermissionEntry(
      static_cast<int>(t.Copy().m_vDefaultDeviceAccessPermissionsTable.size()) - 1, iDevice, e));
}
// Adds the level a user has on devices for which neither a user-device entry nor a default-device
// entry exists.
void AddDefaultUser(APT& t, std::wstring const& wsName, EDeviceAccessLevel e) {
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultUserAccessPermissionsTable.emplace_back();
  });
  ASSERT_TRUE(t.SetDefaultUserAccessPermissionEntry(
      static_cast<int>(t.Copy().m_vDefaultUserAccessPermissionsTable.size()) - 1, wsName, e));
}
// Nothing here looks for an earlier entry with the same user and device. A second one simply lands
// behind the first, which LevelOrderHoldsAndSurvivesTheStoredForm uses to show that the first one
// decides.
void AddUserDevice(APT& t, std::wstring const& wsName, int iDevice, EDeviceAccessLevel e) {
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserDeviceAccessPermissionsTable.emplace_back();
  });
  ASSERT_TRUE(t.SetUserDeviceAccessPermissionEntry(
      static_cast<int>(t.Copy().m_vUserDeviceAccessPermissionsTable.size()) - 1, wsName, iDevice, e));
}

// Users u1..u3 on devices 10, 20, 30 with one entry of each kind that
// matters for the level order, and a table default of 2.
APT LevelFixture() {
  APT t;
  // New tables start at Administrative. The lower value makes it visible when a lookup has fallen
  // through to the table default: u3 on device 30 gets 2.
  t.SetDefaultDeviceAccessLevel(DAL_SEARCHABLE);
  // For u1 on device 10 three kinds of entry compete: 7 here, 3 from the device and 6 from the
  // user. The answer must be 7.
  AddUserDevice(t, L"u1", 10, DAL_ADVANCED);
  AddDefaultDevice(t, 10, DAL_AWARE);
  // Device 20 gives 5 while u1 has 6 as a user default. The expected result is 5, so the lookup
  // takes the first kind of entry that exists and not the highest level.
  AddDefaultDevice(t, 20, DAL_PASSIVE);
  AddDefaultUser(t, L"u1", DAL_ACTIVE);
  AddDefaultUser(t, L"u2", DAL_LOCATION_AWARE);
  return t;
}

// One expected lookup. The level is held as a number so that it can be compared both with the
// returned level and with each required level in turn.
struct SLevelCase {
  wchar_t const* wszUser;
  int iDevice;
  int iLevel;
};
// user-device, then default-device, then default-user, then the table default.
const SLevelCase g_aLevelMatrix[] = {
    {L"u1", 10, 7}, {L"u1", 20, 5}, {L"u1", 30, 6},  //
    {L"u2", 10, 3}, {L"u2", 20, 5}, {L"u2", 30, 4},  //
    {L"u3", 10, 3}, {L"u3", 20, 5}, {L"u3", 30, 2},
};

// Called on the fixture itself and on tables read back from its XML, so both have to give the same
// nine answers.
void ExpectLevelMatrix(APT const& t) {
  for (SLevelCase const& c : g_aLevelMatrix) {
    EXPECT_EQ(t.GetUserDeviceAccessLevel(c.wszUser, c.iDevice), c.iLevel) << N(c.wszUser) << " on " << c.iDevice;
    // Runs through the nine levels, 0 to 8. For a held level of 5 the requirements 0 to 5 are met
    // and 6 to 8 are not, so an equal level is enough.
    for (int iRequired = 0; iRequired <= 8; ++iRequired) {
      EXPECT_EQ(t.IsUserDeviceAccessSufficient(c.wszUser, c.iDevice, static_cast<EDeviceAccessLevel>(iRequired)),
                c.iLevel >= iRequired);
    }
  }
}

// Each case sets up a small list, performs one step for tara on device 5, and then checks three
// things: the returned flag, whether an entry exists, and the level it holds. The two neighbouring
// entries must come through every step unchanged.
TEST(AccessPermissionTables, EachStepOnAUsersDeviceEntryChangesOnlyWhatItSays) {
  struct SCase {
    const char* szStep;
    EDeviceAccessLevel eHeld;  // DAL_UNDEFINED: no entry
    // The return value expected from the step: true only if the list was altered. Raising Active
    // to Active, or removing an entry that is not there, reports false.
    bool bChanged;
    EDeviceAccessLevel eAfter;  // DAL_UNDEFINED: no entry
  } const cases[] = {
      {"raise", DAL_UNDEFINED, true, DAL_ACTIVE},    {"raise", DAL_PASSIVE, true, DAL_ACTIVE},
      {"raise", DAL_ACTIVE, false, DAL_ACTIVE},      {"raise", DAL_ADVANCED, false, DAL_ADVANCED},
      {"lower", DAL_UNDEFINED, false, DAL_UNDEFINED}, {"lower", DAL_SEARCHABLE, false, DAL_SEARCHABLE},
      {"lower", DAL_AWARE, true, DAL_SEARCHABLE},    {"lower", DAL_ADMINISTRATIVE, true, DAL_SEARCHABLE},
      {"remove", DAL_UNDEFINED, false, DAL_UNDEFINED}, {"remove", DAL_ACTIVE, true, DAL_UNDEFINED},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.szStep) + " " + std::to_string(static_cast<int>(c.eHeld)));
    // Fresh tables have Administrative as their default, so a missing entry for tara still yields
    // a level. That is why existence is checked separately further down.
    APT tables;
    tables.Change([&](APT::STables& lists) {
      // Another user's entry for the device and the user's for another
      // device stay as they are.
      lists.m_vUserDeviceAccessPermissionsTable.push_back({L"sam", 5, DAL_PASSIVE});
      lists.m_vUserDeviceAccessPermissionsTable.push_back({L"tara", 6, DAL_PASSIVE});
      // DAL_UNDEFINED serves as the mark for "no entry" in the case table; it is never stored as a
      // level here.
      if (c.eHeld != DAL_UNDEFINED) lists.m_vUserDeviceAccessPermissionsTable.push_back({L"tara", 5, c.eHeld});
    });
    const std::string sStep = c.szStep;
    // Raising creates a missing entry and lifts Passive (5) to Active (6), but leaves Advanced (7)
    // alone. Lowering takes a threshold and a target: Aware (3) and Administrative (8) both drop
    // to Searchable (2), while an entry already at 2 stays and a missing one is not created. Any
    // other step name means removal.
    const bool bChanged = sStep == "raise"   ? tables.RaiseUserDeviceAccess(L"tara", 5, DAL_ACTIVE)
                          : sStep == "lower" ? tables.LowerUserDeviceAccess(L"tara", 5, DAL_AWARE, DAL_SEARCHABLE)
                                             : tables.RemoveUserDeviceAccess(L"tara", 5);
    EXPECT_EQ(bChanged, c.bChanged);
    const int iEntry = tables.FindUserDeviceAccessPermissionEntry(L"tara", 5);
    EXPECT_EQ(iEntry >= 0, c.eAfter != DAL_UNDEFINED);
    // Without an entry the lookup would fall through to the table default and return
    // Administrative, which says nothing about the step.
    if (iEntry >= 0) {
      EXPECT_EQ(tables.GetUserDeviceAccessLevel(L"tara", 5), c.eAfter);
    }
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(L"sam", 5), DAL_PASSIVE);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(L"tara", 6), DAL_PASSIVE);
  }
}

}  // namespace

// Levels are compared as numbers, so their order carries meaning. Row i of the enumeration must
// hold value i, and the texts are the ones written to and matched in stored documents.
TEST(AccessPermissionTables, LevelTextsAndOrder) {
  const wchar_t* aTexts[] = {L"Undefined", L"Forbidden", L"Searchable", L"Aware", L"Location Aware",
                             L"Passive", L"Active", L"Advanced", L"Administrative"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(g_DeviceAccessLevelEnumeration[i].iValue, i);
    EXPECT_EQ(std::wstring(g_DeviceAccessLevelEnumeration[i].wszText), aTexts[i]);
  }
  // The held level comes first and the required one second. Equality is sufficient; Passive (5)
  // for Active (6) is not.
  EXPECT_TRUE(APT::IsAccessPermitted(DAL_ACTIVE, DAL_ACTIVE));
  EXPECT_TRUE(APT::IsAccessPermitted(DAL_ADMINISTRATIVE, DAL_PASSIVE));
  EXPECT_FALSE(APT::IsAccessPermitted(DAL_PASSIVE, DAL_ACTIVE));
  // A held value below the range does not satisfy even the lowest requirement, since -1 is less
  // than 0.
  EXPECT_FALSE(APT::IsAccessPermitted(static_cast<EDeviceAccessLevel>(-1), DAL_UNDEFINED));
}

// Login and level are separate questions. Closed tables refuse every login tried here, yet the
// level lookup still answers, because it does not consult the password lists.
TEST(AccessPermissionTables, NewTablesRefuseUnlistedLoginsUntilOpened) {
  APT t;
  EXPECT_EQ(t.GetDefaultDeviceAccessLevel(), DAL_ADMINISTRATIVE);
  EXPECT_FALSE(t.AreUnlistedUsersAllowed());
  EXPECT_FALSE(t.AreUnlistedDevicesAllowed());
  EXPECT_FALSE(t.AcceptUser(L"anyone", L""));
  EXPECT_FALSE(t.AcceptUser(L"admin", L"admin"));
  EXPECT_FALSE(t.AcceptDevice(5, L""));
  // The name has no entry anywhere, so the table default is returned although the same user was
  // refused a login above.
  EXPECT_EQ(t.GetUserDeviceAccessLevel(L"anyone", 5), DAL_ADMINISTRATIVE);

  // Opened on purpose (as a stored document may say): anyone, any password.
  t.SetAllowUnlistedUsers(true);
  t.SetAllowUnlistedDevices(true);
  EXPECT_TRUE(t.AcceptUser(L"anyone", L"whatever"));
  EXPECT_TRUE(t.AcceptDevice(5, L"x"));
  // Being accepted does not mean being listed. Here the login passes through the flag alone, so a
  // search with name and password still returns -1.
  EXPECT_EQ(t.FindUserEntry(L"anyone", L"whatever"), -1);
  // A listed user still needs the password.
  AddUser(t, L"anyone", L"pw", true);
  // Once the name has an entry, the flag for unlisted users no longer applies to it and the stored
  // password decides.
  EXPECT_FALSE(t.AcceptUser(L"anyone", L"whatever"));

  // Back to the closed defaults, every list emptied.
  AddDevice(t, 5, L"x");
  // Together with the user and the device added before, these calls leave an entry in each of the
  // five lists, so the check after the reset cannot pass merely because a list was empty already.
  AddDefaultDevice(t, 5, DAL_AWARE);
  AddDefaultUser(t, L"anyone", DAL_AWARE);
  AddUserDevice(t, L"anyone", 5, DAL_AWARE);
  t.SetDefaultDeviceAccessLevel(DAL_FORBIDDEN);
  // Resets three things at once: both flags go back to closed, the level goes from Forbidden back
  // to Administrative, and the five lists are emptied.
  t.SetDefaultPermissions();
  EXPECT_FALSE(t.AreUnlistedUsersAllowed() || t.AreUnlistedDevicesAllowed());
  EXPECT_EQ(t.GetDefaultDeviceAccessLevel(), DAL_ADMINISTRATIVE);
  EXPECT_TRUE(t.Copy().m_vUserPasswordTable.empty() && t.Copy().m_vDevicePasswordTable.empty() &&
              t.Copy().m_vDefaultDeviceAccessPermissionsTable.empty() && t.Copy().m_vDefaultUserAccessPermissionsTable.empty() &&
              t.Copy().m_vUserDeviceAccessPermissionsTable.empty());
}

// The first half stores raw combinations of text and digest and tries a login against each. The
// second half goes through the setters, which leave just one of the two fields filled.
TEST(AccessPermissionTables, PasswordsPlainAndHashed) {
  // One stored pair and one attempt. When a digest is stored, the attempt is hashed and compared
  // with it, and any plain text is ignored; otherwise the text must match exactly, including case
  // and trailing blanks. Offering the digest itself as the password is refused.
  struct SCase {
    wchar_t const* wszPlain;
    wchar_t const* wszHash;
    wchar_t const* wszGiven;
    bool bAccepted;
  } aCases[] = {
      {L"password", L"", L"password", true},
      {L"password", L"", L"Password", false},
      {L"password", L"", L"password ", false},
      {L"password", L"", L"passwor", false},
      {L"password", L"", L"", false},
      {L"", MD5_PASSWORD, L"password", true},
      {L"", MD5_PASSWORD, MD5_PASSWORD, false},
      {L"", L"5f933566e6a228758725650790720349", L"password", false},  // lower case never matches
      {L"password", MD5_PASSWORD, L"password", true},                   // the hash decides
      {L"other", MD5_PASSWORD, L"other", false},
      {L"", MD5_NON_ASCII, L"\u00e9\u20ac", true},
      {L"", L"", L"", true},
      {L"", L"", L"x", false},
      {L"", MD5_EMPTY, L"", true},
  };
  for (SCase const& c : aCases) {
    APT t;
    t.Change([&](CAccessPermissionTables::STables& lists) {
      // The entry goes in through Change because SetUserEntry would keep only one form, and the
      // rows with both a text and a digest could not be built.
      lists.m_vUserPasswordTable.push_back({L"user", c.wszPlain, c.wszHash});
    });
    t.Change([&](CAccessPermissionTables::STables& lists) {
      // The entry must exist before the following changes address it by index 0 and fill its
      // fields by name.
      lists.m_vDevicePasswordTable.push_back({});
    });
    t.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable[0].m_iDeviceID = 4;
    });
    t.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable[0].m_wsPassword = c.wszPlain;
    });
    t.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable[0].m_wsPasswordHash = c.wszHash;
    });
    EXPECT_EQ(t.AcceptUser(L"user", c.wszGiven), c.bAccepted) << N(c.wszPlain) << "/" << N(c.wszHash) << "/" << N(c.wszGiven);
    EXPECT_EQ(t.AcceptDevice(4, c.wszGiven), c.bAccepted) << N(c.wszGiven);
    // The search with a password agrees with AcceptUser: it gives the index of the entry if the
    // password fits and -1 if it does not.
    EXPECT_EQ(t.FindUserEntry(L"user", c.wszGiven), c.bAccepted ? 0 : -1);
    // Names are case-sensitive, so "User" is unlisted, and new tables refuse unlisted users even
    // when the password is right.
    EXPECT_FALSE(t.AcceptUser(L"User", c.wszGiven));
  }

  // The setters keep one form only.
  APT t;
  AddUser(t, L"plain", L"password", true);
  AddUser(t, L"hashed", L"password", false);
  AddDevice(t, 9, L"password");
  EXPECT_EQ(t.Copy().m_vUserPasswordTable[0].m_wsPassword, L"password");
  EXPECT_EQ(t.Copy().m_vUserPasswordTable[0].m_wsPasswordHash, L"");
  EXPECT_EQ(t.Copy().m_vUserPasswordTable[1].m_wsPassword, L"");
  // The digest is stored in upper case. The lower-case row above shows that a digest in another
  // case would never match.
  EXPECT_EQ(t.Copy().m_vUserPasswordTable[1].m_wsPasswordHash, MD5_PASSWORD);
  EXPECT_EQ(t.Copy().m_vDevicePasswordTable[0].m_wsPassword, L"");
  EXPECT_EQ(t.Copy().m_vDevicePasswordTable[0].m_wsPasswordHash, MD5_PASSWORD);
  EXPECT_TRUE(t.AcceptDevice(9, L"password"));

  // The marker text shows that the output argument is left alone when the call returns false.
  std::wstring wsPassword = L"untouched";
  EXPECT_TRUE(t.GetUserPassword(L"plain", wsPassword));
  EXPECT_EQ(wsPassword, L"password");
  wsPassword = L"untouched";
  // Only a digest is stored for this user, so there is no text to give back. The result is the
  // same as for an unknown name.
  EXPECT_FALSE(t.GetUserPassword(L"hashed", wsPassword));
  EXPECT_FALSE(t.GetUserPassword(L"nobody", wsPassword));
  EXPECT_EQ(wsPassword, L"untouched");
  EXPECT_TRUE(t.HasHashedUserPasswords());
  // Index 1 is the hashed user. Device 9 still has a digest at this point, yet the answer below
  // turns false, so only user entries count.
  t.RemoveUserEntry(1);
  EXPECT_FALSE(t.HasHashedUserPasswords());

  // With two entries of one name only the first is consulted.
  AddUser(t, L"plain", L"second", true);
  EXPECT_FALSE(t.AcceptUser(L"plain", L"second"));
  EXPECT_TRUE(t.AcceptUser(L"plain", L"password"));
  EXPECT_EQ(t.FindUserEntry(L"plain", L"second"), -1);
  EXPECT_TRUE(t.GetUserPassword(L"plain", wsPassword));
  EXPECT_EQ(wsPassword, L"password");
}

TEST(AccessPermissionTables, LevelOrderHoldsAndSurvivesTheStoredForm) {
  APT t = LevelFixture();
  ExpectLevelMatrix(t);
  // The public level ignores users: it is the device's default entry, or the table default when
  // there is none, as for device 30.
  EXPECT_EQ(t.GetPublicDeviceAccessLevel(10), DAL_AWARE);
  EXPECT_EQ(t.GetPublicDeviceAccessLevel(30), DAL_SEARCHABLE);
  // The counterpart by user: the user's default entry or the table default, with no device
  // involved. u3 has no entry and gets 2.
  EXPECT_EQ(t.GetDefaultUserAccessLevel(L"u1"), DAL_ACTIVE);
  EXPECT_EQ(t.GetDefaultUserAccessLevel(L"u3"), DAL_SEARCHABLE);
  EXPECT_TRUE(t.IsPublicDeviceAccessSufficient(20, DAL_PASSIVE));
  EXPECT_FALSE(t.IsPublicDeviceAccessSufficient(20, DAL_ACTIVE));
  EXPECT_TRUE(t.IsUserAccessLevelSufficient(L"u2", DAL_LOCATION_AWARE));
  EXPECT_FALSE(t.IsUserAccessLevelSufficient(L"u2", DAL_PASSIVE));

  // Written, read back into fresh tables, written again.
  AddUser(t, L"u1", L"one", true);
  AddUser(t, L"u2", L"two", false);
  AddDevice(t, 10, L"ten");
  // Only one of the two flags is opened, so a mix-up between them in the stored form would show
  // after reading.
  t.SetAllowUnlistedDevices(true);
  CEasyXML xml = WrittenDoc(t);
  EXPECT_EQ(XmlLint(xml), 0);
  APT back;
  // FromXML expects the tables element itself, not the document root above it.
  CEasyXMLNode xnTables = xml.GetRoot().GetChildByName(L"vrx:AccessPermissionTables");
  back.FromXML(xnTables);
  ExpectLevelMatrix(back);
  EXPECT_TRUE(back.AreUnlistedDevicesAllowed());
  EXPECT_FALSE(back.AreUnlistedUsersAllowed());
  EXPECT_TRUE(back.AcceptUser(L"u1", L"one"));
  EXPECT_TRUE(back.AcceptUser(L"u2", L"two"));
  EXPECT_FALSE(back.AcceptUser(L"u3", L""));
  EXPECT_TRUE(back.AcceptDevice(10, L"ten"));
  // Device 11 has no entry and passes through the restored flag, whereas u3 above is refused
  // because the user flag is still closed.
  EXPECT_TRUE(back.AcceptDevice(11, L""));
  EXPECT_EQ(DocText(WrittenDoc(back)), DocText(xml));

  // A user-device entry overrides the device's public level for that user only.
  APT edge;
  AddDefaultUser(edge, L"op", DAL_ADVANCED);
  AddDefaultDevice(edge, 1, DAL_AWARE);
  // The device entry (3) wins over the user's higher default (7). Device 2 has no entry, so there
  // the user's default applies.
  EXPECT_EQ(edge.GetUserDeviceAccessLevel(L"op", 1), DAL_AWARE);
  EXPECT_EQ(edge.GetUserDeviceAccessLevel(L"op", 2), DAL_ADVANCED);
  AddUserDevice(edge, L"op", 1, DAL_FORBIDDEN);
  AddUserDevice(edge, L"op", 1, DAL_ADMINISTRATIVE);  // never consulted
  EXPECT_EQ(edge.GetUserDeviceAccessLevel(L"op", 1), DAL_FORBIDDEN);
  EXPECT_EQ(edge.GetUserDeviceAccessLevel(L"other", 1), DAL_AWARE);
}

// Compares the written document character by character. Attributes come out in alphabetical order,
// for example Password before UserName, while child elements keep the order in which they are
// written.
TEST(AccessPermissionTables, StoredLayout) {
  APT t;
  t.SetDefaultDeviceAccessLevel(DAL_PASSIVE);
  t.Change([&](CAccessPermissionTables::STables& lists) {
    // Stored raw so that the password contains characters which have to be escaped inside an
    // attribute.
    lists.m_vUserPasswordTable.push_back({L"ann", L"a<&>\"", L""});
  });
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({L"bob", L"", MD5_PASSWORD});
  });
  AddDevice(t, 7, L"password");
  AddDefaultDevice(t, 7, DAL_AWARE);
  AddDefaultUser(t, L"ann", DAL_ACTIVE);
  AddUserDevice(t, L"bob", 7, DAL_ADVANCED);
  // An empty password field produces no attribute: ann has no PasswordHash and bob has no
  // Password. User-device entries differ from the other lists in holding user name and device as
  // child elements, with only the level as an attribute.
  std::wstring wsExpected =
      std::wstring(L"<vrx:ServerParameters xmlns:vrx=\"") + mu::g_wszSystemNamespaceURI +
      L"\"><vrx:AccessPermissionTables>"
      L"<vrx:DefaultDeviceAccessLevel>Passive</vrx:DefaultDeviceAccessLevel>"
      L"<vrx:AllowUnlistedDevices>False</vrx:AllowUnlistedDevices>"
      L"<vrx:AllowUnlistedUsers>False</vrx:AllowUnlistedUsers>"
      L"<vrx:UserPasswordTable>"
      L"<vrx:UserPasswordEntry vrx:Password=\"a&lt;&amp;&gt;&quot;\" vrx:UserName=\"ann\"/>"
      L"<vrx:UserPasswordEntry vrx:PasswordHash=\"5F9706BFAF87B74CDA08AE7B830DC6D0\" vrx:UserName=\"bob\"/>"
      L"</vrx:UserPasswordTable>"
      L"<vrx:DevicePasswordTable>"
      L"<vrx:DevicePasswordEntry vrx:DeviceID=\"7\" vrx:PasswordHash=\"5F9706BFAF87B74CDA08AE7B830DC6D0\"/>"
      L"</vrx:DevicePasswordTable>"
      L"<vrx:DefaultDeviceAccessPermissionsTable>"
      L"<vrx:AccessPermissionEntry vrx:DeviceAccessLevel=\"Aware\" vrx:DeviceID=\"7\"/>"
      L"</vrx:DefaultDeviceAccessPermissionsTable>"
      L"<vrx:DefaultUserAccessPermissionsTable>"
      L"<vrx:AccessPermissionEntry vrx:DeviceAccessLevel=\"Active\" vrx:UserName=\"ann\"/>"
      L"</vrx:DefaultUserAccessPermissionsTable>"
      L"<vrx:UserDeviceAccessPermissionsTable>"
      L"<vrx:AccessPermissionEntry vrx:DeviceAccessLevel=\"Advanced\">"
      L"<vrx:UserName>bob</vrx:UserName><vrx:DeviceID>7</vrx:DeviceID></vrx:AccessPermissionEntry>"
      L"</vrx:UserDeviceAccessPermissionsTable>"
      L"</vrx:AccessPermissionTables></vrx:ServerParameters>";
  CEasyXML xml = WrittenDoc(t);
  EXPECT_EQ(N(DocText(xml)), N(wsExpected));
  EXPECT_EQ(XmlLint(xml), 0);

  // A table default without a level text is left out, and reading the
  // document back keeps whatever the reader held.
  APT odd;
  // 9 lies just past Administrative (8), the last level that has a text.
  odd.SetDefaultDeviceAccessLevel(static_cast<EDeviceAccessLevel>(9));
  std::wstring wsOdd = DocText(WrittenDoc(odd));
  EXPECT_EQ(wsOdd.find(L"DefaultDeviceAccessLevel"), std::wstring::npos) << N(wsOdd);
  APT oddBack;
  // Set to something other than the default of new tables, so that "kept" can be told apart from
  // "reset to Administrative".
  oddBack.SetDefaultDeviceAccessLevel(DAL_AWARE);
  CEasyXML xmlOdd = WrittenDoc(odd);
  CEasyXMLNode xnOdd = xmlOdd.GetRoot().GetFirstChild();
  oddBack.FromXML(xnOdd);
  EXPECT_EQ(oddBack.GetDefaultDeviceAccessLevel(), DAL_AWARE);

  // Writing again into the same element replaces the entries.
  t.RemoveAllUserEntries();
  t.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultUserAccessPermissionsTable[0].m_eLevel = DAL_AWARE;
  });
  CEasyXMLNode xnTables = xml.GetRoot().GetFirstChild();
  // The element still holds the entries of the first writing. The user list is now empty and ann's
  // level has changed, so leftovers would appear as a UserPasswordEntry or as the word Active.
  t.SyncXML(xnTables, true);
  std::wstring wsAgain = DocText(xml);
  EXPECT_EQ(wsAgain.find(L"UserPasswordEntry"), std::wstring::npos) << N(wsAgain);
  EXPECT_NE(wsAgain.find(L"vrx:DeviceAccessLevel=\"Aware\" vrx:UserName=\"ann\""), std::wstring::npos);
  EXPECT_EQ(wsAgain.find(L"Active"), std::wstring::npos);
}

TEST(AccessPermissionTables, ReadingRules) {
  APT t = LevelFixture();
  t.SetAllowUnlistedUsers(true);
  AddUser(t, L"keep", L"x", true);
  // Lists are emptied whatever the document holds; missing values stay.
  ReadBody(t, L"<vrx:DefaultDeviceAccessLevel>administrative</vrx:DefaultDeviceAccessLevel>");
  // Level texts are matched with their exact case. "administrative" is unknown, so the value set
  // by the fixture stays.
  EXPECT_EQ(t.GetDefaultDeviceAccessLevel(), DAL_SEARCHABLE);
  EXPECT_TRUE(t.AreUnlistedUsersAllowed());
  EXPECT_FALSE(t.AreUnlistedDevicesAllowed());
  EXPECT_TRUE(t.Copy().m_vUserPasswordTable.empty());
  EXPECT_TRUE(t.Copy().m_vUserDeviceAccessPermissionsTable.empty());
  EXPECT_TRUE(t.Copy().m_vDefaultDeviceAccessPermissionsTable.empty());

  // A stored document that opens the tables still does.
  ReadBody(t, L"<vrx:DefaultDeviceAccessLevel>Aware</vrx:DefaultDeviceAccessLevel>"
              L"<vrx:AllowUnlistedDevices>True</vrx:AllowUnlistedDevices>"
              L"<vrx:AllowUnlistedUsers>False</vrx:AllowUnlistedUsers>");
  EXPECT_EQ(t.GetDefaultDeviceAccessLevel(), DAL_AWARE);
  EXPECT_TRUE(t.AreUnlistedDevicesAllowed());
  EXPECT_FALSE(t.AreUnlistedUsersAllowed());
  EXPECT_TRUE(t.AcceptDevice(3, L"any"));
  EXPECT_FALSE(t.AcceptUser(L"stranger", L"any"));
  ReadBody(t, L"<vrx:AllowUnlistedUsers>True</vrx:AllowUnlistedUsers>");
  EXPECT_TRUE(t.AcceptUser(L"stranger", L"any"));
  // The last document mentions only the user flag; the device flag keeps the value from the read
  // before it.
  EXPECT_TRUE(t.AreUnlistedDevicesAllowed());

  // Entries: the user-device user name only as a child element; unknown or
  // missing levels and device IDs grant nothing; other children are skipped.
  ReadBody(t,
           L"<vrx:UserPasswordTable><vrx:UserPasswordEntry vrx:UserName=\"a\"/><vrx:Other/>"
           L"<vrx:UserPasswordEntry vrx:UserName=\"b\" vrx:Password=\"p\"/></vrx:UserPasswordTable>"
           L"<vrx:DevicePasswordTable><vrx:DevicePasswordEntry vrx:Password=\"d\"/></vrx:DevicePasswordTable>"
           L"<vrx:DefaultDeviceAccessPermissionsTable>"
           L"<vrx:AccessPermissionEntry vrx:DeviceID=\"5\" vrx:DeviceAccessLevel=\"active\"/>"
           L"</vrx:DefaultDeviceAccessPermissionsTable>"
           L"<vrx:UserDeviceAccessPermissionsTable>"
           L"<vrx:AccessPermissionEntry vrx:UserName=\"b\" vrx:DeviceID=\"5\" vrx:DeviceAccessLevel=\"Active\"/>"
           L"<vrx:AccessPermissionEntry vrx:DeviceAccessLevel=\"Advanced\"><vrx:UserName>b</vrx:UserName>"
           L"<vrx:DeviceID>6</vrx:DeviceID></vrx:AccessPermissionEntry>"
           L"</vrx:UserDeviceAccessPermissionsTable>");
  // The unknown element between the two entries is skipped and does not end the list.
  ASSERT_EQ(t.Copy().m_vUserPasswordTable.size(), 2u);
  EXPECT_EQ(t.Copy().m_vUserPasswordTable[0].m_wsPassword, L"");
  // Entry a was read without a password or digest, so the plain comparison applies and an empty
  // password matches.
  EXPECT_TRUE(t.AcceptUser(L"a", L""));
  EXPECT_TRUE(t.AcceptUser(L"b", L"p"));
  ASSERT_EQ(t.Copy().m_vDevicePasswordTable.size(), 1u);
  // -1 is what an entry holds when its document gives no device ID.
  EXPECT_EQ(t.Copy().m_vDevicePasswordTable[0].m_iDeviceID, -1);
  ASSERT_EQ(t.Copy().m_vDefaultDeviceAccessPermissionsTable.size(), 1u);
  // The entry with the unknown text "active" is kept with level 0. It is still found for device 5
  // and ends the lookup there, so the table default Aware is not reached.
  EXPECT_EQ(t.GetPublicDeviceAccessLevel(5), DAL_UNDEFINED);
  ASSERT_EQ(t.Copy().m_vUserDeviceAccessPermissionsTable.size(), 2u);
  // User name and device were given as attributes here, and this list reads them only from child
  // elements. The level is an attribute in this list too, so it does arrive.
  EXPECT_EQ(t.Copy().m_vUserDeviceAccessPermissionsTable[0].m_wsUserName, L"");
  EXPECT_EQ(t.Copy().m_vUserDeviceAccessPermissionsTable[0].m_iDeviceID, -1);
  EXPECT_EQ(t.Copy().m_vUserDeviceAccessPermissionsTable[0].m_eLevel, DAL_ACTIVE);
  EXPECT_EQ(t.GetUserDeviceAccessLevel(L"b", 6), DAL_ADVANCED);
  // The entry above did not take effect for b, so the lookup moves on to the default entry of
  // device 5, which holds Undefined.
  EXPECT_EQ(t.GetUserDeviceAccessLevel(L"b", 5), DAL_UNDEFINED);
  // Its address is only a recognisable pointer value: the tables carry no binary data, so the call
  // must return 0 and leave the pointer as it was.
  int iNoExtra = 0;
  void** ppData = reinterpret_cast<void**>(&iNoExtra);
  EXPECT_EQ(t.GetExtraBinaryData(&ppData), 0);
  EXPECT_EQ(ppData, reinterpret_cast<void**>(&iNoExtra));
}

TEST(AccessPermissionTables, EntriesByIndex) {
  APT t = LevelFixture();
  AddUser(t, L"u1", L"a", true);
  AddUser(t, L"u2", L"b", true);
  AddUser(t, L"u3", L"c", true);
  AddDevice(t, 10, L"x");
  // Known values in the output variables, checked after the loop to show that refused calls write
  // nothing to them.
  std::wstring wsName = L"same";
  int iDevice = 99;
  EDeviceAccessLevel eLevel = DAL_FORBIDDEN;
  // The lists hold 3, 1, 2, 2 and 1 entries, so 3 is the first index past the longest one and out
  // of range for the others as well.
  for (int iBad : {-1, 3, 1000}) {
    EXPECT_FALSE(t.GetUserEntry(iBad, wsName));
    EXPECT_FALSE(t.SetUserEntry(iBad, L"z", L"z", true));
    EXPECT_FALSE(t.GetDeviceEntry(iBad, iDevice));
    EXPECT_FALSE(t.SetDeviceEntry(iBad, 1, L"z"));
    EXPECT_FALSE(t.GetDefaultDeviceAccessPermissionEntry(iBad, iDevice, eLevel));
    EXPECT_FALSE(t.SetDefaultDeviceAccessPermissionEntry(iBad, 1, DAL_ACTIVE));
    EXPECT_FALSE(t.GetDefaultUserAccessPermissionEntry(iBad, wsName, eLevel));
    EXPECT_FALSE(t.SetDefaultUserAccessPermissionEntry(iBad, L"z", DAL_ACTIVE));
    EXPECT_FALSE(t.GetUserDeviceAccessPermissionEntry(iBad, wsName, iDevice, eLevel));
    EXPECT_FALSE(t.SetUserDeviceAccessPermissionEntry(iBad, L"z", 1, DAL_ACTIVE));
    EXPECT_FALSE(t.RemoveUserEntry(iBad));
    EXPECT_FALSE(t.RemoveDeviceEntry(iBad));
    EXPECT_FALSE(t.RemoveDefaultDeviceAccessPermissionEntry(iBad));
    EXPECT_FALSE(t.RemoveDefaultUserAccessPermissionEntry(iBad));
    EXPECT_FALSE(t.RemoveUserDeviceAccessPermissionEntry(iBad));
  }
  EXPECT_EQ(wsName, L"same");
  EXPECT_EQ(iDevice, 99);
  EXPECT_EQ(eLevel, DAL_FORBIDDEN);
  EXPECT_EQ(t.Copy().m_vUserPasswordTable.size(), 3u);

  EXPECT_TRUE(t.GetUserEntry(2, wsName));
  EXPECT_EQ(wsName, L"u3");
  EXPECT_TRUE(t.GetDefaultDeviceAccessPermissionEntry(1, iDevice, eLevel));
  EXPECT_EQ(iDevice, 20);
  EXPECT_EQ(eLevel, DAL_PASSIVE);
  EXPECT_TRUE(t.GetUserDeviceAccessPermissionEntry(0, wsName, iDevice, eLevel));
  EXPECT_EQ(wsName, L"u1");
  EXPECT_EQ(iDevice, 10);
  EXPECT_EQ(eLevel, DAL_ADVANCED);
  EXPECT_TRUE(t.GetDefaultUserAccessPermissionEntry(1, wsName, eLevel));
  EXPECT_EQ(wsName, L"u2");
  EXPECT_EQ(eLevel, DAL_LOCATION_AWARE);

  EXPECT_EQ(t.FindUserEntry(L"u2"), 1);
  EXPECT_EQ(t.FindUserEntry(L"U2"), -1);
  EXPECT_EQ(t.FindDeviceEntry(10), 0);
  EXPECT_EQ(t.FindDeviceEntry(11), -1);
  // Both user and device must match; the next two searches each have only one of them right.
  EXPECT_EQ(t.FindUserDeviceAccessPermissionEntry(L"u1", 10), 0);
  EXPECT_EQ(t.FindUserDeviceAccessPermissionEntry(L"u1", 20), -1);
  EXPECT_EQ(t.FindUserDeviceAccessPermissionEntry(L"u2", 10), -1);

  // Later entries move down by one, u2 from 1 to 0 and u3 from 2 to 1, so an index found earlier
  // is not valid after a removal.
  EXPECT_TRUE(t.RemoveUserEntry(0));
  EXPECT_EQ(t.FindUserEntry(L"u2"), 0);
  EXPECT_EQ(t.FindUserEntry(L"u3"), 1);
  EXPECT_TRUE(t.RemoveDefaultDeviceAccessPermissionEntry(0));
  EXPECT_EQ(t.GetPublicDeviceAccessLevel(10), DAL_SEARCHABLE);
  t.RemoveAllUserDeviceAccessPermissionEntries();
  // The default entry of device 10 was removed just before, so with the user-device list empty the
  // lookup ends at u1's own default, Active.
  EXPECT_EQ(t.GetUserDeviceAccessLevel(L"u1", 10), DAL_ACTIVE);
  t.RemoveAllDefaultUserAccessPermissionEntries();
  t.RemoveAllDefaultDeviceAccessPermissionEntries();
  t.RemoveAllDeviceEntries();
  t.RemoveAllUserEntries();
  // Emptying the lists does not touch the table default, which is all that is left to answer.
  EXPECT_EQ(t.GetUserDeviceAccessLevel(L"u1", 10), DAL_SEARCHABLE);
  EXPECT_TRUE(t.Copy().m_vDevicePasswordTable.empty() && t.Copy().m_vUserPasswordTable.empty());
}

// FindEntries fills one set of indices per list: users, devices, default devices, default users,
// user-devices. An entry matches by a whole word of its user name, by its complete level text, or
// by its device being in the given set. The numbers beside the calls are the indices expected in
// those sets.
TEST(AccessPermissionTables, AdministrationSearch) {
  APT t;
  AddUser(t, L"Active Operator", L"x", true);   // 0: the word active
  AddUser(t, L"reactive", L"x", true);          // 1: not a whole word
  AddUser(t, L"bob", L"x", true);               // 2
  AddDevice(t, 10, L"x");                       // 0
  AddDevice(t, 20, L"x");                       // 1
  AddDefaultDevice(t, 10, DAL_ACTIVE);          // 0
  AddDefaultDevice(t, 20, DAL_AWARE);           // 1
  AddDefaultDevice(t, 30, DAL_ACTIVE);          // 2
  AddDefaultUser(t, L"bob", DAL_ACTIVE);        // 0
  AddDefaultUser(t, L"active x", DAL_AWARE);    // 1
  AddDefaultUser(t, L"carl", DAL_PASSIVE);      // 2
  AddUserDevice(t, L"bob", 20, DAL_ACTIVE);     // 0
  AddUserDevice(t, L"carl", 20, DAL_AWARE);     // 1
  AddUserDevice(t, L"carl", 40, DAL_AWARE);     // 2

  // The sets start with a foreign index, so the checks also show that old contents are dropped.
  std::set<int> s1 = {9}, s2 = {9}, s3 = {9}, s4 = {9}, s5 = {9};
  CDeviceIDsSet none;
  for (wchar_t const* wszText : {L"Active", L"ACTIVE", L"active"}) {
    t.FindEntries(wszText, none, s1, s2, s3, s4, s5);
    EXPECT_EQ(s1, (std::set<int>{0}));
    // Entries of the device password list have neither a user name nor a level, so without a
    // device set nothing in them can match.
    EXPECT_EQ(s2, (std::set<int>{}));
    EXPECT_EQ(s3, (std::set<int>{0, 2}));
    // Entry 0 matches through its level and entry 1 through its name "active x", although its
    // level is Aware.
    EXPECT_EQ(s4, (std::set<int>{0, 1}));
    EXPECT_EQ(s5, (std::set<int>{0}));
  }
  // Devices from the set, no level text.
  CDeviceIDsSet devices;
  devices.insert(20);
  devices.insert(40);
  EXPECT_TRUE(devices.Find(40));
  EXPECT_FALSE(devices.Find(10));
  t.FindEntries(L"carl", devices, s1, s2, s3, s4, s5);
  EXPECT_EQ(s1, (std::set<int>{}));
  EXPECT_EQ(s2, (std::set<int>{1}));
  EXPECT_EQ(s3, (std::set<int>{1}));
  EXPECT_EQ(s4, (std::set<int>{2}));
  // Entry 0 belongs to bob and is found through device 20; the other two match by name as well as
  // by device.
  EXPECT_EQ(s5, (std::set<int>{0, 1, 2}));
  // Without devices and level text the device tables are not searched.
  t.FindEntries(L"carl", none, s1, s2, s3, s4, s5);
  EXPECT_EQ(s3, (std::set<int>{}));
  EXPECT_EQ(s5, (std::set<int>{1, 2}));
  // An empty text gives nothing, whatever the devices.
  t.FindEntries(L"", devices, s1, s2, s3, s4, s5);
  EXPECT_TRUE(s1.empty() && s2.empty() && s3.empty() && s4.empty() && s5.empty());
  // A level text matches only whole.
  t.FindEntries(L"Activ", none, s1, s2, s3, s4, s5);
  // "Activ" is only part of a word, so it finds neither the level Active nor the name "active x".
  EXPECT_TRUE(s3.empty() && s4.empty() && s5.empty());
  t.FindEntries(L"location aware", none, s1, s2, s3, s4, s5);
  // Entries with the level Aware exist, but sharing one word with the search text is not enough.
  EXPECT_TRUE(s3.empty() && s4.empty() && s5.empty());
}
