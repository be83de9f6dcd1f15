// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary argument lists to tarvik-sms-send's option parser.
//
// Input: the arguments, separated by NUL bytes.  Parsing either succeeds or
// throws EUsageError, nothing else.  Options that parse are rendered back
// to arguments twice, as "--name=value" and as "--name" "value", from the
// parser's own option tables, and both must parse to the same options (by
// TOptions' own comparison, over every member).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz/fuzz_check.h"

namespace {

using tarvik::cli::TOptions;

std::vector<std::string> Render(const TOptions& options, bool joined) {
  std::vector<std::string> args;
  for (const auto& option : tarvik::cli::ValuedOptions()) {
    const std::optional<std::string>& value = options.*option.Value;
    if (!value) continue;
    if (joined) {
      args.push_back(std::string(option.Name) + "=" + *value);
    } else {
      args.emplace_back(option.Name);
      args.push_back(*value);
    }
  }
  for (const auto& flag : tarvik::cli::FlagOptions())
    if (options.*flag.Flag) args.emplace_back(flag.Name);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (args.size() < 64) {
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  TOptions options;
  try {
    options = tarvik::cli::ParseArguments(args);
  } catch (const tarvik::EUsageError& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  for (bool joined : {true, false}) {
    const std::vector<std::string> rendered = Render(options, joined);
    TOptions again;
    try {
      again = tarvik::cli::ParseArguments(rendered);
    } catch (const tarvik::EUsageError& e) {
      std::fprintf(stderr, "rendered options do not parse: %s\n", e.what());
      std::abort();
    }
    FUZZ_CHECK(again == options);
  }
  return 0;
}
