// The software updates map over a folder of update files: packages made by
// GNU tar and gzip, loader images with the marker where a case puts it;
// the cases as a table, the configuration's XML through xmllint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/updates/SoftwareUpdatesMap.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "support/control/updates/upgrade_package.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Update files, either packages or loader images, are laid in a folder under the unit root; a map
// is given that folder, rebuilt, and its entries and answers are compared with what is expected.
// One test does this for a table of folders, another follows a single map while its folder
// changes, and the last two check the configuration's XML and the packing of version texts. The
// configuration has to be set before the rebuild, and after a change on disk the tests rebuild
// before they ask again.
struct SFile {
  std::string m_sName;
  std::string m_sFirstLine;  // a package: the first line of its list
  std::string m_sBytes;      // a loader image (when m_sFirstLine is empty)
};

// A loader image: iPad bytes, the marker, version (big-endian), application
// and platform (little-endian), then a tail.
std::string Loader(size_t uPad, const std::string& sVersion, const std::string& sApplication,
                   const std::string& sPlatform) {
  // The marker starts at uPad and the version, application and platform follow at uPad + 4, + 8
  // and + 12, so the fields end at uPad + 16.
  return std::string(uPad, 'x') + std::string("\x01\x2F\x38\xA5", 4) + sVersion + sApplication + sPlatform +
         std::string(40, 'y');
}
// Builds the fields from numbers because they hold zero bytes, at which a plain text literal would
// end.
std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int i : l) s += static_cast<char>(i);
  return s;
}

// An entry the map is expected to hold; the version is signed because -1 stands for a version text
// that could not be read.
struct SRow {
  int m_iApplication, m_iPlatform;
  int32_t m_iVersion;
  std::string m_sName;
};

}  // namespace

TEST(SoftwareUpdatesMap, FolderCases) {
  vrxtest::TempDir dir;
  // The version has its high byte first and the other two their low byte first, so these read as
  // 1, 2 and 12. Application 2 and platform 12 are also what Device_Application and
  // Linux_REVARAZ_v2 lead to, so both kinds of file compete for one entry.
  const std::string v1 = Bytes({0, 0, 0, 1}), app2 = Bytes({2, 0, 0, 0}), plat12 = Bytes({12, 0, 0, 0});
  struct SCase {
    const char* szName;
    bool bEnabled;
    std::vector<SFile> vFiles;
    std::vector<SRow> vRows;
  };
  const std::vector<SCase> vCases = {
      {"two versions of one package",
       true,
       {{"a.tgz", "2.1.0.5 Device_Application Linux_REVARAZ_v2 x\n", ""},
        {"b.tgz", "2.1.0.7 Device_Application Linux_REVARAZ_v2 x\n", ""}},
       {{2, 12, 0x02010007, "b.tgz"}}},
      {"no blank after the platform name", true, {{"a.tgz", "2.1.0.5 Device_Application Linux_REVARAZ_v2", ""}}, {}},
      {"unknown application name", true, {{"a.tgz", "2.1.0.5 Device_App Linux_REVARAZ_v2 x\n", ""}}, {}},
      {"a version that is no four numbers", true,
       {{"a.tgz", "2.1.5 Monitor_Application Win32 x\n", ""}}, {{3, 5, -1, "a.tgz"}}},
      {"loader image", true, {{"l.ldr", "", Loader(10, v1, app2, plat12)}}, {{2, 12, 1, "l.ldr"}}},
      {"loader version 0 is skipped", true, {{"l.ldr", "", Loader(10, Bytes({0, 0, 0, 0}), app2, plat12)}}, {}},
      {"loader application 0x0F counts as 0", true,
       {{"l.ldr", "", Loader(10, v1, Bytes({0x0F, 0, 0, 0}), plat12)}}, {{0, 12, 1, "l.ldr"}}},
      // The marker starts 2 bytes before the end of the first window.
      {"marker across two 1024-byte windows", true,
       {{"l.ldr", "", Loader(1022, Bytes({0, 0, 1, 0}), app2, plat12)}}, {{2, 12, 256, "l.ldr"}}},
      {"marker in the last bytes of a short file", true,
       {{"l.ldr", "", Loader(3000, v1, app2, plat12).substr(0, 3016)}}, {{2, 12, 1, "l.ldr"}}},
      {"a loader and a package of equal version: the loader stays", true,
       {{"z.ldr", "", Loader(0, Bytes({2, 1, 0, 5}), app2, plat12)},
        {"a.tgz", "2.1.0.5 Device_Application Linux_REVARAZ_v2 x\n", ""}},
       {{2, 12, 0x02010005, "z.ldr"}}},
      {"other suffixes are not indexed", true, {{"a.TGZ", "2.1.0.5 Device_Application Linux_REVARAZ_v2 x\n", ""}}, {}},
      {"enable flag clear", false,
       {{"a.tgz", "2.1.0.5 Device_Application Linux_REVARAZ_v2 x\n", ""}}, {{2, 12, 0x02010005, "a.tgz"}}},
  };
  int iCase = 0;
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    // The folder is a unit path.
    const std::string sFolder = "/updates/root" + std::to_string(iCase);
    const std::string sRoot = mu::UnitPath(sFolder);
    // The number is raised only here, at its second use, so that a row's two folders share it:
    // root0 goes with work0.
    const std::string sWork = dir.Path() + "/work" + std::to_string(iCase++);
    ASSERT_EQ(vrxtest::RunShell("mkdir -p '" + sRoot + "' " + sWork), 0);
    for (const SFile& f : c.vFiles) {
      if (f.m_sFirstLine.empty()) {
        ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/" + f.m_sName, f.m_sBytes));
      } else {
        // Left unsigned and still expected in the index; the signature matters to the upgrade, not
        // to the map.
        upgtest::SPackageOptions unsignedPackage;
        unsignedPackage.m_bSign = false;
        const std::string sPackage =
            upgtest::MakePackage(sWork, "p", f.m_sFirstLine + "0x00100000 k.bin\n", {{"k.bin", "kernel"}},
                                 unsignedPackage);
        // Each package is built as "p" and takes the row's name only here, so the suffix under
        // test comes from the table.
        ASSERT_EQ(vrxtest::RunShell("mv " + sPackage + " " + sRoot + "/" + f.m_sName), 0);
      }
    }
    CStaticStickyImpl<CSoftwareUpdatesMap> map;
    CSoftwareUpdatesConfiguration config;
    config.m_bEnabled = c.bEnabled;
    config.m_wsRootFolder = vrxtest::Wide(sFolder);  // no separator at its end
    map.SetConfiguration(config);
    EXPECT_TRUE(map.RebuildMap());
    // Without a buffer the call only returns the number of entries.
    ASSERT_EQ(map.GetSoftwareUpdateFileEntries(nullptr, 0), static_cast<int>(c.vRows.size()));
    // One entry more than expected gives a real buffer even where no row is expected, and leaves
    // room for a surplus entry to show in the count.
    std::vector<SSoftwareUpdateFileEntry> vEntries(c.vRows.size() + 1);
    ASSERT_EQ(map.GetSoftwareUpdateFileEntries(vEntries.data(), static_cast<int>(vEntries.size())),
              static_cast<int>(c.vRows.size()));
    // Compared by position; no case expects more than one row, so the order of entries is not
    // tested.
    for (size_t i = 0; i < c.vRows.size(); ++i) {
      const SRow& row = c.vRows[i];
      EXPECT_EQ(vEntries[i].m_iApplicationType, row.m_iApplication);
      EXPECT_EQ(vEntries[i].m_iPlatformType, row.m_iPlatform);
      EXPECT_EQ(vEntries[i].m_iVersion, row.m_iVersion);
      EXPECT_EQ(vrxtest::Narrow(vEntries[i].m_wsFileName), row.m_sName);
      EXPECT_EQ(vEntries[i].m_llFileSize,
                std::stoll(vrxtest::ShellOutput("stat -c %s " + sRoot + "/" + row.m_sName)));
      // Offered to an older version only, and only when enabled.
      std::wstring wsFolder = L"x", wsName;
      long long llSize = 0;
      // Two below version 1 is -1, handed over as 0xFFFFFFFF, and two below -1 is -3. Both have to
      // count as older, so for these values versions must compare as signed; an unsigned
      // comparison would refuse the update to version 1.
      EXPECT_EQ(map.FindUpdate(row.m_iApplication, row.m_iPlatform, static_cast<uint32_t>(row.m_iVersion - 2),
                               wsFolder, wsName, llSize),
                c.bEnabled);
      if (c.bEnabled) {
        EXPECT_EQ(wsFolder, L"");
        EXPECT_EQ(vrxtest::Narrow(wsName), row.m_sName);
        EXPECT_EQ(llSize, vEntries[i].m_llFileSize);
      }
      // An equal version is no update, whether the flag is set or not.
      EXPECT_FALSE(map.FindUpdate(row.m_iApplication, row.m_iPlatform, static_cast<uint32_t>(row.m_iVersion),
                                  wsFolder, wsName, llSize));
    }
  }
}

TEST(SoftwareUpdatesMap, TwoVersionsAsTheHubAsks) {
  vrxtest::TempDir dir;
  const std::string sFolder = "/updates/two/";
  const std::string sRoot = mu::UnitPath(sFolder);
  ASSERT_EQ(vrxtest::RunShell("mkdir -p '" + sRoot + "'"), 0);
  upgtest::SPackageOptions options;
  options.m_bSign = false;
  // The archives keep the names they were built under, which are their versions, and these are the
  // names looked for below.
  for (const char* sz : {"2.1.0.5", "2.1.0.7"})
    ASSERT_EQ(vrxtest::RunShell("mv " +
                                upgtest::MakePackage(dir.Path(), sz,
                                                     std::string(sz) + " Device_Application Linux_REVARAZ_v2 x\n",
                                                     {{"k.bin", std::string(1000, 'k')}}, options) +
                                " " + sRoot),
              0);
  CStaticStickyImpl<CSoftwareUpdatesMap> map;
  CSoftwareUpdatesConfiguration config;
  config.m_bEnabled = true;
  config.m_wsRootFolder = vrxtest::Wide(sFolder);
  map.SetConfiguration(config);
  map.Rebuild();
  std::wstring wsFolder, wsName;
  long long llSize = 0;
  ASSERT_TRUE(map.FindUpdate(2, 12, 0x02010005, wsFolder, wsName, llSize));
  EXPECT_EQ(wsName, L"2.1.0.7.tgz");
  EXPECT_EQ(llSize, std::stoll(vrxtest::ShellOutput("stat -c %s " + sRoot + "2.1.0.7.tgz")));
  EXPECT_FALSE(map.FindUpdate(2, 12, 0x02010007, wsFolder, wsName, llSize));
  // Version 0 is older than both packages, so only the platform can be the reason for the refusal.
  EXPECT_FALSE(map.FindUpdate(2, 13, 0, wsFolder, wsName, llSize));
  // A planted link is never indexed; a removed file leaves at the next
  // rebuild; an empty root empties the map.
  ASSERT_EQ(symlink("/etc/passwd", (sRoot + "z.ldr").c_str()), 0);
  ASSERT_EQ(unlink((sRoot + "2.1.0.7.tgz").c_str()), 0);
  map.Rebuild();
  // With the newest file gone the older package has to come back, so a rebuild must read the
  // folder again and not merely drop entries.
  ASSERT_TRUE(map.FindUpdate(2, 12, 0, wsFolder, wsName, llSize));
  EXPECT_EQ(wsName, L"2.1.0.5.tgz");
  // The one entry is the package, which also shows that the link was passed over.
  EXPECT_EQ(map.GetSoftwareUpdateFileEntries(nullptr, 0), 1);
  map.ResetConfiguration();
  // The reset takes the root folder away; the rebuild reports failure and still has to drop the
  // entries of the old folder.
  EXPECT_FALSE(map.RebuildMap());
  EXPECT_EQ(map.GetSoftwareUpdateFileEntries(nullptr, 0), 0);
}

TEST(SoftwareUpdatesMap, ConfigurationXML) {
  CSoftwareUpdatesConfiguration config;
  EXPECT_FALSE(config.m_bEnabled);
  EXPECT_TRUE(config.m_wsRootFolder.empty());
  EXPECT_EQ(config.GetXMLMessageType(), 11);
  config.m_bEnabled = true;
  // The blanks and the ampersand show whether the text is escaped when written and restored when
  // read.
  config.m_wsRootFolder = L"/data/Software Updates & more";
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Settings", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(config.ToXML(xnRoot));
  std::string sXML;
  ASSERT_TRUE(xml.GetXML(sXML));
  vrxtest::TempDir dir;
  ASSERT_TRUE(vrxtest::WriteFile(dir.Path() + "/c.xml", sXML));
  std::string sOut;
  // Matching by local name spares declaring the vrx prefix to xmllint, and the bar keeps the two
  // values apart in one line of output.
  ASSERT_EQ(vrxtest::RunShell("xmllint --xpath \"concat(//*[local-name()='RootDirectory'],'|',"
                              "//*[local-name()='EnableSoftwareUpdates'])\" " + dir.Path() + "/c.xml",
                              &sOut),
            0)
      << sXML;
  // Cuts the line ends xmllint adds; an output of nothing but line ends becomes an empty text.
  EXPECT_EQ(sOut.substr(0, sOut.find_last_not_of('\n') + 1), "/data/Software Updates & more|True") << sXML;
  // Read back; a text starting with y counts as true.
  CSoftwareUpdatesConfiguration back;
  // ToXML put its element beneath the root it was given, while FromXML wants that element itself.
  CEasyXMLNode xnConfig = xnRoot.GetFirstChild();
  ASSERT_TRUE(back.FromXML(xnConfig));
  EXPECT_TRUE(back.m_bEnabled);
  EXPECT_EQ(back.m_wsRootFolder, config.m_wsRootFolder);
  CEasyXML other;
  const std::wstring wsText = std::wstring(L"<vrx:SoftwareUpdatesConfig xmlns:vrx=\"") +
                             mu::g_wszSystemNamespaceURI +
                             L"\"><vrx:EnableSoftwareUpdates>yes</vrx:EnableSoftwareUpdates></vrx:SoftwareUpdatesConfig>";
  CEasyXMLNode xnOther = other.LoadFromText(wsText.c_str());
  // Clears the flag read before, so that the true below can only come from "yes". This text has no
  // root directory, and reading it must succeed all the same.
  back.Reset();
  ASSERT_TRUE(back.FromXML(xnOther));
  EXPECT_TRUE(back.m_bEnabled);
}

TEST(SoftwareUpdatesMap, VersionTexts) {
  // Each number fills one byte, the first the highest: 2, 1, 0 and 5 give 0x02010005. A missing
  // fourth number, one above 255 or a trailing character makes the whole text invalid.
  EXPECT_EQ(upg::PackVersion("2.1.0.5"), 0x02010005);
  EXPECT_EQ(upg::PackVersion("255.255.255.255"), -1);  // all bits: the same as no version
  EXPECT_EQ(upg::PackVersion("1.2.3"), -1);
  EXPECT_EQ(upg::PackVersion("1.2.3.256"), -1);
  EXPECT_EQ(upg::PackVersion("1.2.3.4x"), -1);
  EXPECT_EQ(upg::PackVersion(""), -1);
}
