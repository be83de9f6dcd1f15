// tarvik-sms-send's command line: what each option says, before any of it
// is checked against the settings file or used.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

// Nothing was sent.  Hint: the command line itself is wrong, so a pointer
// to --help helps.
class TUsageError : public std::runtime_error {
 public:
  explicit TUsageError(const std::string& what, bool hint = false)
      : std::runtime_error(what), hint_(hint) {}
  bool Hint() const { return hint_; }

 private:
  bool hint_;
};

struct TOptions {
  std::optional<std::string> Config, Gateway, User, Tel, CodePage, Message, MessageFile;
  std::optional<std::string> ConnectTimeout, MaxTime, SuccessReply, CaCert;
  // Batch mode (cli/batch.h).
  std::optional<std::string> Batch, BatchCharset, Journal, Parallel, Rate, Report;
  bool SkipInvalid = false;
  bool ResendUncertain = false;
  bool ResendRejected = false;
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
// none.  Throws TUsageError (with the hint) for anything else.
TOptions ParseArguments(const std::vector<std::string>& args);

}  // namespace tarvik::cli
