/*
 * Checks how one answer is chosen from the interests that controllers place in numbered slots. A
 * table feeds steps through SetInterest, then compares the best interest, its message and the exit
 * code written to the attached target. The tests after it cover a repeated interest, slot numbers
 * out of range, a target attached late and a registered controller object. In the table a lower
 * slot prevails over a higher one, and a veto cancels a shutdown asked from a slot behind it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/AppAdminControl.h"

namespace {

struct SCase {
  const char* szName;
  std::vector<std::pair<EDeviceAdminController, EAdminControllerInterest>> vSteps;
  int iBest;
  const char* szMessage;
};

TEST(AppAdminControl, BestInterestOverTheSlots) {
  // Writing a slot again replaces its interest: in "upgrade done" slot 0 goes from hold (1) to
  // reset, so the result is 2 with slot 0's message, although slot 3 asked for a reset earlier.
  const SCase cases[] = {
      {"fresh", {}, 0, "Undefined"},
      {"veto then shutdown", {{DAC_POWER, ACI_VETO_SHUTDOWN}, {DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE}}, 0, "Undefined"},
      {"veto then reset",
       {{DAC_POWER, ACI_VETO_SHUTDOWN}, {DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE}, {DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE}},
       2, "m4"},
      {"slot 0 shutdown wins", {{DAC_INSTALLER, ACI_SHUTDOWN_DEVICE}, {DAC_POWER, ACI_VETO_SHUTDOWN}}, 3, "m0"},
      {"hold masks a later reset", {{DAC_BINARY_CONTROL, ACI_HOLD}, {DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE}}, 1, "m3"},
      {"upgrade done", {{DAC_INSTALLER, ACI_HOLD}, {DAC_BINARY_CONTROL, ACI_RESET_DEVICE}, {DAC_INSTALLER, ACI_RESET_DEVICE}}, 2, "m0"},
      {"restart program", {{DAC_DEVICE_OPERATIONS, ACI_RESTART_PROGRAM}}, 5, "m4"},
      {"veto after shutdown does not stop it", {{DAC_POWER, ACI_SHUTDOWN_DEVICE}, {DAC_BINARY_CONTROL, ACI_VETO_SHUTDOWN}}, 3, "m1"},
      {"interest withdrawn", {{DAC_DEVICE_OPERATIONS, ACI_EXIT_PROGRAM}, {DAC_DEVICE_OPERATIONS, ACI_NONE}}, 0, "Undefined"},
  };
  static const char* const kMessages[] = {"m0", "m1", "m2", "m3", "m4", "m5"};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CAppAdminControl control;
    // -7 is no result the table expects, so a missing write to the target cannot pass as a match.
    std::atomic<int> iExitCode{-7};
    control.SetExitCodeTarget(&iExitCode);
    // The message is picked by slot number, so "m4" proves that slot 4 supplied the result.
    for (const auto& step : c.vSteps) control.SetInterest(step.first, step.second, kMessages[step.first]);
    const char* szMessage = nullptr;
    EXPECT_EQ(control.GetBestInterest(szMessage), c.iBest);
    EXPECT_STREQ(szMessage, c.szMessage);
    // With no step nothing has been evaluated into the target, so "fresh" checks the getter alone.
    if (!c.vSteps.empty()) {
      EXPECT_EQ(iExitCode.load(), c.iBest);
    }
  }
}

TEST(AppAdminControl, SameInterestOnlyReplacesTheMessageAndSlotsOutsideAreIgnored) {
  CAppAdminControl control;
  std::atomic<int> iExitCode{0};
  control.SetExitCodeTarget(&iExitCode);
  control.SetInterest(DAC_DEVICE_OPERATIONS, ACI_EXIT_PROGRAM, "first");
  iExitCode = 99;  // no evaluation follows a repeated interest
  control.SetInterest(DAC_DEVICE_OPERATIONS, ACI_EXIT_PROGRAM, "second");
  EXPECT_EQ(iExitCode.load(), 99);
  const char* szMessage = nullptr;
  EXPECT_EQ(control.GetBestInterest(szMessage), ACI_EXIT_PROGRAM);
  EXPECT_STREQ(szMessage, "second");
  control.SetInterest(static_cast<EDeviceAdminController>(6), ACI_RESET_DEVICE, "outside");
  control.SetInterest(static_cast<EDeviceAdminController>(-1), ACI_RESET_DEVICE, "outside");
  EXPECT_EQ(control.GetBestInterest(szMessage), ACI_EXIT_PROGRAM);
  control.Reset();
  EXPECT_EQ(control.GetBestInterest(szMessage), ACI_NONE);
  EXPECT_STREQ(szMessage, "Undefined");
}

TEST(AppAdminControl, InterestsSetWithoutATargetCountAtTheNextEvaluation) {
  CAppAdminControl control;
  control.SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE, "early");
  std::atomic<int> iExitCode{0};
  control.SetExitCodeTarget(&iExitCode);
  // Attaching a target does not write it; the stored reset becomes 2 at the evaluation below.
  EXPECT_EQ(iExitCode.load(), 0);
  control.EvaluateBestInterest();
  EXPECT_EQ(iExitCode.load(), 2);
}

class CFixedController : public IDeviceAdminController {
 public:
  EAdminControllerInterest GetInterest(CAppAdminControl*) override { return m_eInterest; }
  EAdminControllerInterest m_eInterest = ACI_EXIT_PROGRAM;
};

TEST(AppAdminControl, ARegisteredControllerAnswersOnlyForAnEmptySlot) {
  CAppAdminControl control;
  std::atomic<int> iExitCode{0};
  control.SetExitCodeTarget(&iExitCode);
  CFixedController controller;
  // Registering evaluates at once, so the controller's answer reaches the exit code without a
  // SetInterest.
  control.SetController(DAC_POWER, &controller);
  EXPECT_EQ(iExitCode.load(), ACI_EXIT_PROGRAM);
  control.SetInterest(DAC_POWER, ACI_HOLD, "hold");
  EXPECT_EQ(control.GetControllerInterest(DAC_POWER), ACI_HOLD);
  EXPECT_EQ(iExitCode.load(), ACI_HOLD);
}

}  // namespace
