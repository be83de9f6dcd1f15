// SPDX-License-Identifier: Apache-2.0
// The demo gateway's decision on one send request: a plain function of the
// request's content type and body, so that every result code can be tested
// from a table without a socket.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarvik::demo {

// The reply body is the code's decimal number alone; the gateway's log and
// --help give the meaning.  Keep the table in README.md in step.
enum class TResultCode : int {
  Accepted = 0,
  BadAccount = 1,     // unknown account or wrong password: one code, so a caller cannot tell which
  MissingField = 2,   // accName, accPwd, content or aimcodes absent
  BadRecipients = 3,  // aimcodes not a comma-separated list of numbers
  EmptyMessage = 4,
  NotUtf8 = 5,        // content is not valid UTF-8
  TooLarge = 6,       // body longer than kMaxBodyBytes
  MalformedForm = 7,  // not form-encoded, badly encoded, or a field given twice
};

struct TResultCodeInfo {
  TResultCode Code;
  const char* Meaning;
};

std::span<const TResultCodeInfo> ResultCodeTable();
std::string_view ResultMeaning(TResultCode code);
std::string ResultReply(TResultCode code);  // "0", "1", ...

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxRecipients = 100;

// The one account the gateway knows.  Only the password's digest is kept.
class TDemoAccount {
 public:
  TDemoAccount(std::string name, std::string_view password);
  const std::string& Name() const { return name_; }
  // accPwd must be the upper-case hexadecimal MD5 of the password bytes.
  // Takes the same time whichever byte differs.
  bool Matches(std::string_view accName, std::string_view accPwd) const;

 private:
  std::string name_;
  std::string digest_;
};

// Digits with an optional leading "+", 3 to 20 digits each, joined by ",",
// at most kMaxRecipients of them.
bool IsValidRecipientList(std::string_view list);

struct TSendCheck {
  TResultCode Code = TResultCode::MalformedForm;
  std::string Detail;      // for the log; never holds the password or its digest
  std::string Recipients;  // set when accepted
  std::string Message;     // set when accepted, UTF-8
};

TSendCheck CheckSendRequest(std::string_view contentType, std::string_view body,
                            const TDemoAccount& account);

}  // namespace tarvik::demo
