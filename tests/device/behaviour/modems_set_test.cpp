// The modems set: each modem kept and referenced once, released when it
// leaves, switched with the set's lock released (a modem manager may leave
// the set from within the switch), and released only after the set is
// empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/behaviour/ModemsSet.h"
#include "support/device/test_board.h"

namespace {

using vrxtest::CTestModem;

TEST(ModemsSet, EachModemIsKeptAndReferencedOnceAndReleasedWhenItLeaves) {
  CTestModem first;
  CTestModem second;
  CTestModem stranger;
  {
    CModemsSet set;
    set.AddModem(&first);
    set.AddModem(&first);
    set.AddModem(&second);
    set.AddModem(nullptr);
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(second.RefCount(), 1);
    // Releasing a modem that is not there releases nothing.
    set.RemoveModem(&stranger);
    EXPECT_EQ(stranger.RefCount(), 0);
    EXPECT_EQ(set.Enable(false), 2);
    EXPECT_EQ(first.Calls(), std::vector<std::string>{"modem off"});
    EXPECT_EQ(second.Calls(), std::vector<std::string>{"modem off"});
    // The switch held its own references only while it ran.
    EXPECT_EQ(first.RefCount(), 1);
    set.RemoveModem(&first);
    EXPECT_EQ(first.RefCount(), 0);
    EXPECT_EQ(set.Enable(true), 1);
    EXPECT_EQ(first.Calls(), std::vector<std::string>{"modem off"});
    {
      CModemsVector vModems;
      set.ToVector(vModems);
      ASSERT_EQ(vModems.size(), 1u);
      EXPECT_EQ(vModems[0], &second);
      EXPECT_EQ(second.RefCount(), 2);
    }
    EXPECT_EQ(second.RefCount(), 1);
  }
  // The set's end releases what it still held.
  EXPECT_EQ(second.RefCount(), 0);
}

// A modem manager that leaves the set while it is being switched off, and
// one that checks the set is already empty when it is released.
class CLeavingModem : public CTestModem {
 public:
  explicit CLeavingModem(CModemsSet& set) : m_set(set) {}
  void EnableModem(bool bEnable) override {
    CTestModem::EnableModem(bEnable);
    m_set.RemoveModem(this);
  }
  int Release() override {
    if (!m_bReleasing) {
      m_bReleasing = true;
      CModemsVector vLeft;
      m_set.ToVector(vLeft);
      m_iLeftAtRelease = static_cast<int>(vLeft.size());
      vLeft.RemoveAll();
      m_bReleasing = false;
    }
    return CTestModem::Release();
  }
  int m_iLeftAtRelease = -1;

 private:
  CModemsSet& m_set;
  bool m_bReleasing = false;
};

TEST(ModemsSet, AModemMayLeaveFromItsSwitchAndIsReleasedAfterTheSetIsEmpty) {
  CModemsSet set;
  CLeavingModem leaving(set);
  set.AddModem(&leaving);
  EXPECT_EQ(set.Enable(false), 1);
  EXPECT_EQ(leaving.RefCount(), 0);
  EXPECT_EQ(set.Enable(true), 0);

  CLeavingModem kept(set);
  CTestModem other;
  set.AddModem(&kept);
  set.AddModem(&other);
  set.RemoveAll();
  EXPECT_EQ(kept.RefCount(), 0);
  EXPECT_EQ(other.RefCount(), 0);
  EXPECT_EQ(kept.m_iLeftAtRelease, 0);
  set.RemoveAll();
  EXPECT_EQ(kept.RefCount(), 0);
}

}  // namespace
