// The "up" user of a stream's address against the connection's own login:
// a name alone (what the stream page names after a login by the form,
// which leaves no password) needs no second login when the connection
// already carries that user; any other name, or a password, is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "support/messaging/web_front_stub.h"
#include "web/streaming/StreamUsers.h"

namespace {

class CCheckingServices : public IStreamFrontServices {
 public:
  bool IdentifyStreamUser(CMessagingConnnectionContext*, const std::string& sUser,
                          const std::string& sPassword) override {
    m_vAsked.push_back(sUser + ":" + sPassword);
    return sUser == "watcher" && sPassword == "w4tch";
  }
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext*) override { return false; }
  bool SendStreamPage(CMessagingConnnectionContext*, const std::string&, bool, bool) override { return false; }
  std::vector<std::string> m_vAsked;
};

TEST(StreamQueryUser, ANameAloneNeedsNoSecondLoginOnlyWhenTheConnectionCarriesThatUser) {
  const struct {
    const char* szCase;
    const wchar_t* wszLoggedIn;  // null: no monitor channel
    const char* szQuery;
    bool bResult;
    const char* szAsked;  // "": no password check
  } aCases[] = {
      {"no up", L"watcher", "x=1", true, ""},
      {"the form's user, by name", L"watcher", "up=watcher", true, ""},
      {"an escaped name of the form's user", L"w a", "up=w%20a", true, ""},
      {"another user's name", L"watcher", "up=admin", false, "admin:"},
      {"a name on a connection without a user", L"", "up=watcher", false, "watcher:"},
      {"a name on a connection without a channel", nullptr, "up=watcher", false, "watcher:"},
      {"the user with its password", L"watcher", "up=watcher,w4tch", true, "watcher:w4tch"},
      {"the user with a wrong password", L"watcher", "up=watcher,no", false, "watcher:no"},
      {"a password without a channel", nullptr, "up=watcher,w4tch", true, "watcher:w4tch"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szCase);
    vrxtest::CStubMonitorChannel channel;
    if (c.wszLoggedIn) channel.m_wsUser = c.wszLoggedIn;
    CStickyPtr<CMessagingConnnectionContext> pContext(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
    CCheckingServices services;
    CMutexProtection lock(pContext->GetConversationMutex());
    if (c.wszLoggedIn) pContext->SetMonitorChannel(&channel);
    EXPECT_EQ(IdentifyStreamQueryUser(&services, pContext.Get(), c.szQuery), c.bResult);
    EXPECT_EQ(services.m_vAsked.empty() ? std::string() : services.m_vAsked[0], c.szAsked);
    EXPECT_LE(services.m_vAsked.size(), 1u);
    pContext->SetMonitorChannel(nullptr);
  }
}

}  // namespace
