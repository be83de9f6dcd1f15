// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send: one send through the gateway from the command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/exit_status.h"

namespace tarvik::cli {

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
