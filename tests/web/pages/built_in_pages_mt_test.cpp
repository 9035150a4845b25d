// The built-in pages with the hub's own input threads: login answers sent
// by the sending scheduler while half their connections close before the
// answer, beside page requests; web commands from clients served by two
// input threads at once, every one reaching the device once.
#include <gtest/gtest.h>

#include <string>

#include "records/CaptureDeviceCommand.h"
#include "support/test_tools.h"
#include "support/web/pages_rig.h"

namespace {

const char kClients[] = R"PY(
import socket, sys, threading
port = int(open(sys.argv[1]).read())
form = b"username=alice&password=wonder"
post = (b"POST /userlogin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(form), form))
answers = []
def login(hang_up):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(post)
    if hang_up:
        s.close(); return
    data = b""
    while b"</html>" not in data:
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
    answers.append(b"usid=" in data)
    s.close()
def command(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"GET /command/setportvalue?device_id=7&index=%d&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Authorization: Basic YWxpY2U6d29uZGVy\r\nConnection: close\r\n\r\n" % (i % 4))
    data = b""
    while not data.endswith(b"\r\n\r\nOK\r\n"):
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
    answers.append(data.startswith(b"HTTP/1.1 200"))
    s.close()
threads = [threading.Thread(target=login, args=(i % 2 == 0,)) for i in range(16)]
threads += [threading.Thread(target=command, args=(i,)) for i in range(24)]
for t in threads: t.start()
for t in threads: t.join()
print("answered", len(answers), all(answers))
)PY";

TEST(BuiltInPagesThreads, LoginAnswersWhileConnectionsCloseAndCommandsFromTwoInputThreads) {
  vrxtest::CPagesRig rig(2);
  ASSERT_TRUE(rig.Started());
  const std::string sOut = vrxtest::RunPython(kClients, std::to_string(rig.Port()));
  EXPECT_NE(sOut.find("answered 32 True"), std::string::npos) << sOut;
  int iPorts = 0;
  for (const auto& command : rig.Device().Commands())
    if (command.m_eType == SCaptureDeviceCommand::CMD_SET_PORT_VALUE) ++iPorts;
  EXPECT_EQ(iPorts, 24);
  // The unit goes on answering after the hang-ups.
  std::string sMenu;
  vrxtest::RunShell("curl -sS --max-time 20 --basic -u alice:wonder " + rig.Url("/user_menu"), &sMenu);
  EXPECT_NE(sMenu.find("Devices"), std::string::npos) << sMenu;
}

}  // namespace
