/*
 * Starts a batch of programs side by side, then collects the exit status and output of each. The
 * first loop spawns the children, with their output going to files in a temporary folder named by
 * index; the second waits for them in index order and reads those files back. The loops share
 * vPids, where -1 marks a run that has no child.
 */
#include "support/run_together.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

void RunTogether(std::vector<SToolRun>& vRuns) {
  // Output into files, not pipes: nothing to drain while the others run.
  TempDir dir;
  std::vector<pid_t> vPids(vRuns.size(), -1);
  for (size_t u = 0; u < vRuns.size(); ++u) {
    if (vRuns[u].vArgs.empty()) continue;
    std::vector<char*> vArgv;
    // These pointers lead into the strings of vRuns itself, so vArgs must stay unchanged until the
    // spawn.
    for (std::string& s : vRuns[u].vArgs) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    const std::string sOut = dir.File(std::to_string(u) + ".out"), sErr = dir.File(std::to_string(u) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&vPids[u], vArgv[0], &actions, nullptr, vArgv.data(), environ) != 0) vPids[u] = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  for (size_t u = 0; u < vRuns.size(); ++u) {
    // Set first, so a run that was skipped, failed to start or was killed by a signal reports -1.
    vRuns[u].iStatus = -1;
    if (vPids[u] <= 0) continue;
    int iStatus = 0;
    pid_t pid;
    // A signal can interrupt the wait before the child has ended; only then is it repeated.
    while ((pid = waitpid(vPids[u], &iStatus, 0)) < 0 && errno == EINTR) {
    }
    if (pid == vPids[u] && WIFEXITED(iStatus)) vRuns[u].iStatus = WEXITSTATUS(iStatus);
    vRuns[u].sOut = ReadFile(dir.File(std::to_string(u) + ".out"));
    vRuns[u].sErrors = ReadFile(dir.File(std::to_string(u) + ".err"));
  }
}

}  // namespace vrxtest
