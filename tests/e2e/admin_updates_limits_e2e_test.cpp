// The running mediaunit's software-update, server authentication, reports,
// resource limits and client options pages, spoken to by python3 requests
// and curl: uploads by curl -F whose names carry client folders or are no
// file names land under their last section only or write nothing, a link
// planted in the updates folder is not followed (a canary outside keeps
// its sha256sum), a delete naming a parent folder stays in the folder; an
// openssl-made certificate and key go in by the form and the page never
// holds the key; the scheduler report is plain text naming the cookies
// cleanup; two input threads are running ("VRX Polling" in the unit's
// /proc tasks) once the redirect arrives, absurd pool and thread numbers
// are refused and the unit keeps serving; with only secure connections
// allowed a new plain connection is refused at once.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kSteps[] =
    "import os, subprocess, glob, time, hashlib\n"
    "root, work, pid = step.split(' ')\n"
    "r = login(pw)\n"
    "cookie = '; '.join('%s=%s' % (k, v) for k, v in s.cookies.items())\n"
    "def curl(*args):\n"
    "    return subprocess.run(['curl', '-sS', '--max-time', '60', '-b', cookie] + list(args),\n"
    "                          capture_output=True).stdout.decode('latin-1')\n"
    "def err(text):\n"
    "    m = re.search(\"<h1>Error: ([^<]*)</h1>|url=([^']*)'\", text)\n"
    "    return ((m.group(1) or m.group(2)) if m else text[:100]).split(' in ')[0]\n"
    "sha = lambda p: subprocess.run(['sha256sum', p], capture_output=True, text=True).stdout.split()[0]\n"
    // software updates: the folder is a path on the unit
    "print(page(s.post(base + 'set_swupdate_params', data={'swupdatesdir': '/upd', 'rescan': 'on'})))\n"
    "folder = root + '/upd'\n"
    "src = work + '/src.bin'\n"
    "open(src, 'wb').write(b'update bytes')\n"
    "for name in ('../x', 'a\\\\b', 'C:\\\\dir\\\\f.bin', '..', '\\x01'):\n"
    "    print(repr(name), err(curl('-F', 'file=@%s;filename=%s' % (src, name), base + 'software_file_content?context_id=1')))\n"
    "print(sorted(os.listdir(folder)), os.path.exists(root + '/x'))\n"
    "canary = work + '/canary'\n"
    "open(canary, 'w').write('canary')\n"
    "before = sha(canary)\n"
    "os.symlink(canary, folder + '/evil.bin')\n"
    "print(err(curl('-F', 'file=@%s;filename=evil.bin' % src, base + 'software_file_content?context_id=1')), sha(canary) == before)\n"
    "open(root + '/x', 'w').write('outside')\n"
    "print(err(curl(base + 'del_software_update_file?filename=..%2Fx')), sorted(os.listdir(folder)), open(root + '/x').read())\n"
    "r = s.get(base + 'upload_software_file')\n"
    "print(\"'/queries/transfer_progress?context_id=\" in r.text, 'http:' in r.text, 'Software updates are disabled.' in s.get(base + 'software_updates_list').text)\n"
    // server authentication
    "subprocess.run(['openssl', 'genrsa', '-traditional', '-out', work + '/k.pem', '2048'], check=True, capture_output=True)\n"
    "subprocess.run(['openssl', 'req', '-x509', '-new', '-key', work + '/k.pem', '-subj', '/CN=unit', '-days', '2',\n"
    "                '-out', work + '/c.pem'], check=True, capture_output=True)\n"
    "cert, key = open(work + '/c.pem').read(), open(work + '/k.pem').read()\n"
    "print(page(s.post(base + 'set_server_authentication', data={'has_certificate': 'on', 'certificate': cert, 'has_key': 'on', 'priv_key': key})))\n"
    "body = ''.join(l for l in key.splitlines() if '-' not in l)\n"
    "r = s.get(base + 'server_authentication')\n"
    "print(body[:32] in r.text, body[-32:] in r.text, \"name='has_key' checked\" in r.text, cert.splitlines()[1] in r.text)\n"
    // reports
    "r = s.get(base + 'report_main_scheduler')\n"
    "print(r.headers['Content-Type'], len(r.content) <= 65536, 'cookies cleanup' in r.text)\n"
    // resource limits
    "def polling():\n"
    "    n = 0\n"
    "    for f in glob.glob('/proc/%s/task/*/comm' % pid):\n"
    "        try: n += open(f).read().strip() == 'VRX Polling'\n"
    "        except OSError: pass\n"
    "    return n\n"
    "def settles(n):\n"
    "    for i in range(3000):\n"
    "        if polling() == n: return n\n"
    "        time.sleep(0.01)\n"
    "    return polling()\n"
    "print(page(s.get(base + 'set_num_input_threads?num=2')), settles(2))\n"
    "print(page(s.get(base + 'set_packets_pool_size?size=2147483647')), page(s.get(base + 'set_num_input_threads?num=10000')))\n"
    "print(\"<option value='2' selected='true'>2</option>\" in s.get(base + 'resource_limits').text)\n"
    // client options last: a new plain connection is refused from then on
    "print(page(s.post(base + 'set_client_options', data={'allow_secure': 'on'})))\n"
    "r = s.get(base + 'clients')\n"
    "print(\"name='allow_secure' checked\" in r.text, \"name='allow_insecure' checked\" in r.text, \"name='p2p' checked\" in r.text)\n"
    "try:\n"
    "    print(requests.get(base + 'login_page', timeout=30).status_code)\n"
    "except requests.ConnectionError:\n"
    "    print('refused')\n";

TEST(MediaUnitAdminPages, UpdatesAuthenticationReportsLimitsAndClientOptions) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, dir.File("out.txt"), {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sPassword));
  const std::string sOut = vrxtest::AdminClient(
      iPort, sPassword, sRoot + " " + dir.Path() + " " + std::to_string(run.Pid()), kSteps);
  EXPECT_EQ(sOut,
            "software_updates_list\n"
            "'../x' software_updates_list\n'a\\\\b' software_updates_list\n"
            "'C:\\\\dir\\\\f.bin' software_updates_list\n"
            "'..' Failed to open target file &quot;..&quot;\n"
            "'\\x01' Failed to open target file &quot;\x01&quot;\n"
            "['b', 'f.bin', 'x'] False\n"
            "Failed to open target file &quot;evil.bin&quot; True\n"
            "software_updates_list ['b', 'evil.bin', 'f.bin'] outside\n"
            "True False True\n"
            "main_menu\nFalse False True True\n"
            "text/plain True True\n"
            "resource_limits 2\nInvalid packets pool size Invalid number of input threads\nTrue\n"
            "main_menu\nTrue False False\nrefused\n")
      << vrxtest::ReadFile(dir.File("out.txt")).substr(0, 4000);
  // The key went into the parameters file, not into a page.
  const std::string sParams = vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml");
  EXPECT_NE(sParams.find("vrx:SoftwareUpdatesConfig"), std::string::npos);
  EXPECT_NE(sParams.find("/upd"), std::string::npos);
}

}  // namespace
