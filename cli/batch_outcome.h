// SPDX-License-Identifier: Apache-2.0
// What became of one batch record, as the report shows it.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::cli {

enum class TOutcome { Sent, Rejected, NotSent, Uncertain, Invalid };

// The report's word for an outcome.
inline std::string_view OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Sent: return "sent";
    case TOutcome::Rejected: return "rejected";
    case TOutcome::NotSent: return "not-sent";
    case TOutcome::Uncertain: return "uncertain";
    case TOutcome::Invalid: return "invalid";
  }
  return "";
}

struct TResult {
  TOutcome Outcome = TOutcome::NotSent;
  std::string Text;      // the reply line or the failure message
  bool Earlier = false;  // known from the journal, not sent in this run
  bool operator==(const TResult&) const = default;
};

// A result whose text lies elsewhere (as long as the caller says).
struct TResultView {
  TOutcome Outcome = TOutcome::NotSent;
  std::string_view Text;
  bool Earlier = false;
};

}  // namespace tarvik::cli
