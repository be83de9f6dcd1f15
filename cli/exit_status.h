// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send's exit statuses, for the single send and batch mode.
#pragma once

namespace tarvik::cli {

// Exit statuses.  kNothingSent tells a script that trying again cannot
// deliver the message twice.
inline constexpr int kExitSent = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNothingSent = 3;
// The gateway answered, with a reply other than the success reply.
inline constexpr int kExitRejected = 4;

}  // namespace tarvik::cli
