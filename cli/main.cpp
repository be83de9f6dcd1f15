#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/send_command.h"

int main(int argc, char** argv) {
  // A standard stream that was closed gets /dev/null opened for reading,
  // so that no socket or journal opened later lands on its number, and a
  // write to a closed standard output still fails (EBADF): the reply or
  // the report would be lost, and that must not pass silently.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int null = open("/dev/null", O_RDONLY);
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
