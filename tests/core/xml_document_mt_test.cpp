// A document's copies are made and dropped on several threads at once: the
// sharing count must neither lose a holder nor free the tree twice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/XmlDocument.h"

TEST(XmlDocumentMt, CopiesMadeAndDroppedOnManyThreads) {
  const int iThreads = 8;
  const int iRounds = 20;
  for (int iRound = 0; iRound < iRounds; ++iRound) {
    std::atomic<int> iReady{0};
    std::vector<std::thread> vThreads;
    {
      CEasyXML original;
      CEasyXMLNode xnRoot = original.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
      xnRoot.AppendChild(L"vrx:Text", mu::g_wszSystemNamespaceURI).SetTextValue(iRound);
      std::wstring wsExpected;
      ASSERT_TRUE(original.GetXML(wsExpected));
      for (int t = 0; t < iThreads; ++t) {
        // Each thread starts with its own copy and keeps copying it; the
        // reads only read the tree.
        vThreads.emplace_back([copy = original, wsExpected, &iReady]() {
          iReady.fetch_add(1);
          while (iReady.load() < iThreads) std::this_thread::yield();
          for (int i = 0; i < 500; ++i) {
            CEasyXML a(copy);
            CEasyXML b;
            b = a;
            CEasyXML c(b);
            a = CEasyXML();
            if (i % 100 == 0) {
              std::wstring ws;
              EXPECT_TRUE(c.GetXML(ws));
              EXPECT_EQ(ws, wsExpected);
            }
          }
        });
      }
      // The original goes away while the threads still copy.
    }
    for (std::thread& th : vThreads) th.join();
  }
}
