// SPDX-License-Identifier: Apache-2.0
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/send_command.h"
#include "send/process.h"

int main(int argc, char** argv) {
  // No core file and no tracing by other processes: the password and its
  // digest pass through this process's memory.
  tarvik::MakeProcessNonDumpable();
  // A standard stream that was closed gets /dev/null opened the wrong way
  // round (for writing on 0, for reading on 1 and 2): no socket or journal
  // opened later lands on its number, and using it still fails with EBADF
  // as a closed one would, so that a lost reply or report never passes
  // silently.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  // A gateway that goes away mid-request must end in an error message and
  // exit status 1, not in a silent death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tarvik::cli::TTerminals terminals{isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  return tarvik::cli::RunSend(args, STDIN_FILENO, std::cout, std::cerr, terminals);
}
