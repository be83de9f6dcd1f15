// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <string_view>

namespace tarvik::cli {
namespace {

// Fills a TOptions from the argument list by matching names against two tables, which pair an
// option name with the member it sets. ParseArguments goes through the arguments once, and what
// fits neither table ends in an EUsageError. ValuedOptions and FlagOptions hand out the same
// tables, so a row added here reaches the parser and their callers alike.
constexpr TValuedOption kValued[] = {
    {"--config", &TOptions::Config},     {"--gateway", &TOptions::Gateway},
    {"--user", &TOptions::User},         {"--tel", &TOptions::Tel},
    {"--codepage", &TOptions::CodePage}, {"--message", &TOptions::Message},
    {"--message-file", &TOptions::MessageFile},
    {"--connect-timeout", &TOptions::ConnectTimeout},
    {"--max-time", &TOptions::MaxTime},
    {"--success-reply", &TOptions::SuccessReply},
    {"--cacert", &TOptions::CaCert},
    {"--cert", &TOptions::Cert},
    {"--key", &TOptions::Key},
    {"--proxy", &TOptions::Proxy},
    {"--noproxy", &TOptions::NoProxy},
    {"--retry", &TOptions::Retry},
    {"--retry-delay", &TOptions::RetryDelay},
    {"--retry-max-time", &TOptions::RetryMaxTime},
    {"--batch", &TOptions::Batch},
    {"--batch-charset", &TOptions::BatchCharset},
    {"--journal", &TOptions::Journal},
    {"--parallel", &TOptions::Parallel},
    {"--rate", &TOptions::Rate},
    {"--report", &TOptions::Report},
};
// An alias is a row of its own pointing at the same member, so -q and --quiet leave equal
// TOptions.
constexpr TFlagOption kFlags[] = {
    {"--password-stdin", &TOptions::PasswordStdin}, {"--trace", &TOptions::Trace},
    {"--help", &TOptions::Help},                    {"-h", &TOptions::Help},
    {"--version", &TOptions::Version},
    {"--skip-invalid", &TOptions::SkipInvalid},
    {"--resend-uncertain", &TOptions::ResendUncertain},
    {"--resend-rejected", &TOptions::ResendRejected},
    {"--allow-duplicates", &TOptions::AllowDuplicates},
    {"--dry-run", &TOptions::DryRun},
    {"--quiet", &TOptions::Quiet},
    {"-q", &TOptions::Quiet},
    {"--ipv4", &TOptions::Ipv4},
    {"-4", &TOptions::Ipv4},
    {"--ipv6", &TOptions::Ipv6},
    {"-6", &TOptions::Ipv6},
};

}  // namespace

std::span<const TValuedOption> ValuedOptions() { return kValued; }
std::span<const TFlagOption> FlagOptions() { return kFlags; }

TOptions ParseArguments(const std::vector<std::string>& args) {
  TOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) throw EUsageError("unexpected argument '" + args[i + 1] + "'", true);
      break;
    }
    // A lone "-" and an empty argument end here too; "-" passes as an option's value, as in
    // "--batch -".
    if (arg.size() < 2 || arg[0] != '-') throw EUsageError("unexpected argument '" + args[i] + "'", true);

    // The first '=' splits, so "--message=a=b" gives Message "a=b". Without one, eq is npos and
    // the whole argument is the name.
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    bool known = false;
    for (const auto& option : kValued) {
      if (name != option.Name) continue;
      known = true;
      if (eq != std::string_view::npos) {
        // "--proxy=" stores an empty string, which is not the same as leaving the option out. On
        // repetition the last value wins.
        options.*option.Value = std::string(arg.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it starts with '-', and ++i keeps the loop from
        // reading it as an option.
        options.*option.Value = args[++i];
      } else {
        throw EUsageError("option '" + std::string(name) + "' needs a value", true);
      }
    }
    for (const auto& flag : kFlags) {
      if (name != flag.Name) continue;
      known = true;
      if (eq != std::string_view::npos)
        throw EUsageError("option '" + std::string(name) + "' takes no value", true);
      options.*flag.Flag = true;
    }
    if (known) continue;
    // These messages quote at most the name, so a password typed after '=' is not printed.
    if (name == "--password" || name == "--pass" || name == "--pwd")
      throw EUsageError("there is no password option, since other users can read the process "
                        "list; use --password-stdin or the settings file",
                      true);
    throw EUsageError("unknown option '" + std::string(name) + "'", true);
  }
  return options;
}

}  // namespace tarvik::cli
