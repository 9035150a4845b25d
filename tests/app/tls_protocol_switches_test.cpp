// The TLS switches in the parameters file: written off by default, read back
// as stored, off when missing or unreadable, and never in a document given
// out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/AppParamsStorage.h"
#include "app/TLSProtocolSwitches.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "core/XmlDocument.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The tests run the parameters storage against a real file under the unit root and watch the
// switches object it was given. Loading carries the file's switches into that object and saving
// writes them from it, so the tests go round in both directions. A test needing special content
// writes the file first, at the path the storage itself names, and then loads it.
std::string FileOf(CRevarazAppParamsStorage const& s) { return mu::WideStringToNarrow(s.GetFilePath()); }

// Puts the given text into a root element whose vrx prefix is bound to the system namespace. An
// empty text gives a well-formed document without any switches.
std::string FileWith(const std::string& sSwitches) {
  return "<vrx:DeviceApplicationParameters xmlns:vrx=\"" + mu::WideStringToNarrow(mu::g_wszSystemNamespaceURI) +
         "\">" + sSwitches + "</vrx:DeviceApplicationParameters>";
}

class TLSProtocolSwitchesTest : public ::testing::Test {
 protected:
  // The data folder is removed before the storage is made, so no file of an earlier test can be
  // loaded.
  void SetUp() override {
    vrxtest::RemoveTree(vrxtest::UnitRoot() + "/etc/velmarix/data/VRX");
    mu::g_bEnableFileSystemSync = true;
    upStorage.reset(new CRevarazAppParamsStorage());
    upStorage->SetTLSSwitches(&switches);
  }
  // Declared before the storage, which is given its address: members are destroyed in reverse
  // order, so the switches outlive the storage.
  CTLSProtocolSwitches switches;
  std::unique_ptr<CRevarazAppParamsStorage> upStorage;
  CRevarazAppParamsStorage& storage() { return *upStorage; }
};

TEST_F(TLSProtocolSwitchesTest, SavedOffByDefaultAndKeptOutOfDocumentsGivenOut) {
  // No switch was set and no file loaded, so this writes the defaults of a new switches object.
  ASSERT_TRUE(storage().Save());
  const std::string sFile = vrxtest::ReadFile(FileOf(storage()));
  EXPECT_NE(sFile.find("<vrx:TLSProtocolOptions><vrx:AllowSSL3>False</vrx:AllowSSL3>"
                       "<vrx:Allow3DES>False</vrx:Allow3DES></vrx:TLSProtocolOptions>"),
            std::string::npos)
      << sFile;
  std::string sXML;
  // The file and the documents differ on purpose: the same storage that just wrote the element to
  // disk must leave it out of both texts it hands out.
  ASSERT_TRUE(storage().GetXML(sXML));
  EXPECT_EQ(sXML.find("TLSProtocolOptions"), std::string::npos) << sXML;
  ASSERT_TRUE(storage().GetMinConfigXML(sXML));
  EXPECT_EQ(sXML.find("TLSProtocolOptions"), std::string::npos) << sXML;
}

TEST_F(TLSProtocolSwitchesTest, ReadFromTheFileAsStored) {
  const struct {
    const char* szSwitches;
    bool bSSL3;
    bool b3DES;
  } cases[] = {
      {"<vrx:TLSProtocolOptions><vrx:AllowSSL3>True</vrx:AllowSSL3><vrx:Allow3DES>True</vrx:Allow3DES>"
       "</vrx:TLSProtocolOptions>",
       true, true},
      {"<vrx:TLSProtocolOptions><vrx:AllowSSL3>False</vrx:AllowSSL3><vrx:Allow3DES>True</vrx:Allow3DES>"
       "</vrx:TLSProtocolOptions>",
       false, true},
      {"<vrx:TLSProtocolOptions><vrx:AllowSSL3>True</vrx:AllowSSL3></vrx:TLSProtocolOptions>", true, false},
      {"<vrx:TLSProtocolOptions><vrx:AllowSSL3>maybe</vrx:AllowSSL3><vrx:Allow3DES/></vrx:TLSProtocolOptions>",
       false, false},
      {"<vrx:TLSProtocolOptions/>", false, false},
  };
  // One storage and one switches object serve all cases in order. The third case, for example, has
  // no Allow3DES after the second turned it on, so loading must set it back to false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szSwitches);
    // A switch left on by the case before must not survive a file without it.
    ASSERT_TRUE(vrxtest::WriteFile(FileOf(storage()), FileWith(c.szSwitches)));
    ASSERT_TRUE(storage().Load());
    EXPECT_EQ(switches.GetOptions().bAllowSSL3, c.bSSL3);
    EXPECT_EQ(switches.GetOptions().bAllow3DES, c.b3DES);
    // What was read is what the next save keeps.
    ASSERT_TRUE(storage().Save());
    // A second storage with new switches reads the saved file, so these values can only come from
    // the disk and not from the first object's memory. For the unreadable "maybe" this means that
    // off is what the save keeps.
    CTLSProtocolSwitches reread;
    CRevarazAppParamsStorage other;
    other.SetTLSSwitches(&reread);
    ASSERT_TRUE(other.Load());
    EXPECT_EQ(reread.GetOptions().bAllowSSL3, c.bSSL3);
    EXPECT_EQ(reread.GetOptions().bAllow3DES, c.b3DES);
  }
}

TEST_F(TLSProtocolSwitchesTest, AFileWithoutTheElementLeavesBothOff) {
  // Here the whole options element is missing, not just its children; Load still succeeds.
  ASSERT_TRUE(vrxtest::WriteFile(FileOf(storage()), FileWith("")));
  ASSERT_TRUE(storage().Load());
  EXPECT_FALSE(switches.GetOptions().bAllowSSL3);
  EXPECT_FALSE(switches.GetOptions().bAllow3DES);
}

}  // namespace
