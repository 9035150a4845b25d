// The process-wide randomizer from many threads at once: one instance, a
// replacement switched while others read, and secret bytes drawn in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Randomizer.h"

namespace {

// Gives GetRandomFromRandom the answer 1, which is also what the real randomizer returns for an
// argument of 1, so a reader can check the value without knowing which of the two it was handed.
class CFixedRandomizer : public IRandomizer {
 public:
  int GetRandomNumber() override { return 4; }
  int GetTimeBasedRandomNumber() override { return 0; }
  int GetRandomFromRandom(int) override { return 1; }
};

TEST(RandomizerMT, ConcurrentUse) {
  constexpr int kThreads = 8;
  std::vector<CRandomizer*> vInstances(kThreads, nullptr);
  std::vector<std::string> vSecrets(kThreads);
  std::atomic<bool> bStop{false};
  CFixedRandomizer fixed;

  // The stop flag is tested only at the top of the loop, so the switcher leaves with the
  // replacement taken out. It is told to stop after the readers are joined, so switching can go on
  // for as long as they read.
  std::thread switcher([&] {
    while (!bStop.load()) {
      CRandomizer::Get()->SetReplacement(&fixed);
      CRandomizer::Get()->SetReplacement(nullptr);
    }
  });
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kThreads; ++i) {
    vThreads.emplace_back([&, i] {
      // Both vectors have their full size before the threads start and each thread writes only its
      // own element, so no lock is needed.
      vInstances[i] = CRandomizer::Get();
      for (int n = 0; n < 1000; ++n) {
        IRandomizer* p = CRandomizer::Get()->GetInterface();
        EXPECT_TRUE(p == &fixed || p == static_cast<IRandomizer*>(vInstances[i]));
        EXPECT_EQ(p->GetRandomFromRandom(1), 1);
      }
      std::string s(32, '\0');
      EXPECT_TRUE(CRandomizer::GetSecretBytes(&s[0], static_cast<int>(s.size())));
      vSecrets[i] = s;
    });
  }
  for (std::thread& t : vThreads) t.join();
  bStop.store(true);
  switcher.join();
  CRandomizer::Get()->SetReplacement(nullptr);

  for (CRandomizer* p : vInstances) EXPECT_EQ(p, vInstances[0]);
  // A set keeps equal strings once, so equal sizes mean that all eight 32-byte secrets differ.
  EXPECT_EQ(std::set<std::string>(vSecrets.begin(), vSecrets.end()).size(), vSecrets.size());
}

}  // namespace
