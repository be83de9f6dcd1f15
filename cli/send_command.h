// tarvik-sms-send: one send through the gateway from the command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarvik::cli {

// Exit statuses.  kNothingSent tells a script that trying again cannot
// deliver the message twice.
inline constexpr int kExitSent = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNothingSent = 3;
// The gateway answered, with a reply other than the success reply.
inline constexpr int kExitRejected = 4;

// Which of the output streams is a terminal: gateway text going there has
// its control characters shown as escapes.
struct TTerminals {
  bool Out = false;
  bool Err = false;
};

// Runs the command with `args` (without the program name).  Reads the
// password and a message given as "-" from the descriptor `in`, writes the
// reply line to `out` and everything else (errors, warnings, the trace) to
// `err`.  The settings path and the default code page come from the
// environment.
int RunSend(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
            TTerminals terminals = {});

}  // namespace tarvik::cli
