// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send's command line: what each option says, before any of it
// is checked against the settings file or used.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/usage_error.h"

namespace tarvik::cli {

struct TOptions {
  std::optional<std::string> Config, Gateway, User, Tel, CodePage, Message, MessageFile;
  std::optional<std::string> ConnectTimeout, MaxTime, SuccessReply, CaCert, Cert, Key;
  // The network: a proxy ("" for none), hosts reached directly, the tries.
  std::optional<std::string> Proxy, NoProxy, Retry, RetryDelay, RetryMaxTime;
  bool Ipv4 = false;
  bool Ipv6 = false;
  // Batch mode (cli/batch.h).
  std::optional<std::string> Batch, BatchCharset, Journal, Parallel, Rate, Report;
  bool SkipInvalid = false;
  bool ResendUncertain = false;
  bool ResendRejected = false;
  bool AllowDuplicates = false;
  // Everything up to the first byte to the gateway, then what would be sent.
  bool DryRun = false;
  bool Quiet = false;
  bool PasswordStdin = false;
  bool Trace = false;
  bool Help = false;
  bool Version = false;

  bool operator==(const TOptions&) const = default;
};

// Every option the parser knows, short aliases (-h, -q) included.
struct TValuedOption {
  std::string_view Name;
  std::optional<std::string> TOptions::*Value;
};
struct TFlagOption {
  std::string_view Name;
  bool TOptions::*Flag;
};
std::span<const TValuedOption> ValuedOptions();
std::span<const TFlagOption> FlagOptions();

// "--name VALUE" or "--name=VALUE" for options with a value; flags take
// none.  Throws EUsageError (with the hint) for anything else.
TOptions ParseArguments(const std::vector<std::string>& args);

}  // namespace tarvik::cli
