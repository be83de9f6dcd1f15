#include <csignal>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/send_command.h"

int main(int argc, char** argv) {
  // A gateway that goes away mid-request must end in an error message and
  // exit status 1, not in a silent death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tarvik::cli::TTerminals terminals{isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  return tarvik::cli::RunSend(args, STDIN_FILENO, std::cout, std::cerr, terminals);
}
