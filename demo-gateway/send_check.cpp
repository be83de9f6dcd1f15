// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/send_check.h"

#include <array>
#include <optional>

#include "demo-gateway/form_decoder.h"
#include "demo-gateway/utf8.h"
#include "digest/md5.h"

namespace tarvik::demo {
namespace {

// Decides the result code for one send request and holds the wording for each code.
// CheckSendRequest runs from cheap checks on size and content type through decoding and field
// collection to the login, the recipients and the message, and returns at the first failure. A
// request with several faults therefore gets the code of the earliest check, and reordering the
// checks changes the replies. Nothing here keeps state between requests; the account is only read.
constexpr std::array<TResultCodeInfo, 8> kTable{{
    {TResultCode::Accepted, "accepted"},
    {TResultCode::BadAccount, "unknown account or wrong password"},
    {TResultCode::MissingField, "a field is missing (accName, accPwd, content, aimcodes)"},
    {TResultCode::BadRecipients, "bad recipient list"},
    {TResultCode::EmptyMessage, "empty message"},
    {TResultCode::NotUtf8, "message is not valid UTF-8"},
    {TResultCode::TooLarge, "request body too large"},
    {TResultCode::MalformedForm, "body is not a well-formed form"},
}};

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference is recorded at the start, since the shorter string is padded with zero
  // bytes below and "A" would otherwise equal "A" followed by a NUL.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered without leaving the loop, so its length depends on the longer
    // string and not on where the first mismatch lies.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsFormContentType(std::string_view type) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (type.size() < kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    // Only the input is folded, so kForm has to stay in lower case.
    if (AsciiLower(type[i]) != kForm[i]) return false;
  }
  const std::string_view rest = type.substr(kForm.size());
  const std::size_t next = rest.find_first_not_of(" \t");
  // Accepts the bare type, trailing blanks, or parameters as in "; charset=UTF-8"; any other
  // character right after the name makes it a different type.
  return next == std::string_view::npos || rest[next] == ';';
}

TSendCheck Reject(TResultCode code, std::string detail) {
  TSendCheck check;
  check.Code = code;
  check.Detail = std::move(detail);
  return check;
}

}  // namespace

std::span<const TResultCodeInfo> ResultCodeTable() { return kTable; }

std::string_view ResultMeaning(TResultCode code) {
  for (const auto& row : kTable) {
    if (row.Code == code) return row.Meaning;
  }
  // Reached only for a value that has no row in kTable.
  return "unknown result";
}

std::string ResultReply(TResultCode code) { return std::to_string(static_cast<int>(code)); }

TDemoAccount::TDemoAccount(std::string name, std::string_view password)
    : name_(std::move(name)), digest_(Md5HexOfText(password)) {
  for (char& c : digest_) {
    // Matches compares byte for byte, so the stored digest must be in the upper case that clients
    // send; a lower-case accPwd is refused.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
}

bool TDemoAccount::Matches(std::string_view accName, std::string_view accPwd) const {
  // Both comparisons always run, so the time does not tell which failed.
  const bool nameOk = ConstantTimeEquals(accName, name_);
  const bool passwordOk = ConstantTimeEquals(accPwd, digest_);
  return nameOk & passwordOk;
}

bool IsValidRecipientList(std::string_view list) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    // For "123,+456" the first pass takes "123" and moves start to 4, and the second takes "+456"
    // up to the end. An empty list or a trailing comma yields an empty number, which the length
    // check refuses.
    std::string_view number = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Measured after the "+" is gone, so "+12" is too short.
    if (number.size() < 3 || number.size() > 20) return false;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
    }
    if (++count > kMaxRecipients) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

TSendCheck CheckSendRequest(std::string_view contentType, std::string_view body,
                            const TDemoAccount& account) {
  // Comes first so that an oversized body is never decoded.
  if (body.size() > kMaxBodyBytes) {
    return Reject(TResultCode::TooLarge, "more than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  if (!IsFormContentType(contentType)) {
    return Reject(TResultCode::MalformedForm, "content type is not application/x-www-form-urlencoded");
  }
  const TFormDecodeResult form = DecodeFormBody(body);
  if (!form.Ok()) {
    return Reject(TResultCode::MalformedForm,
                  form.Error->What + " at byte " + std::to_string(form.Error->Offset));
  }

  struct TField {
    std::string_view Name;
    // Kept apart from Value so that a repeat is noticed even when the first item was bare:
    // "accName&accName=x" counts as given twice.
    bool Seen = false;
    std::optional<std::string_view> Value;
  };
  // The order matters twice: the values are picked by index below, and the first missing field in
  // this order is the one named in the log. Items with other names match no entry and are ignored.
  std::array<TField, 4> fields{{{"accName", false, {}}, {"accPwd", false, {}}, {"content", false, {}}, {"aimcodes", false, {}}}};
  for (const TFormItem& item : form.Items) {
    for (TField& field : fields) {
      if (item.Name != field.Name) continue;
      if (field.Seen) return Reject(TResultCode::MalformedForm, std::string(field.Name) + " given twice");
      field.Seen = true;
      // A bare "accName" without "=" carries no value; it counts as missing.
      if (item.HasValue) field.Value = item.Value;
    }
  }
  for (const TField& field : fields) {
    // "content=" has a value, though an empty one, so it passes here and gets EmptyMessage later.
    if (!field.Value) return Reject(TResultCode::MissingField, std::string(field.Name) + " is missing");
  }
  const std::string_view accName = *fields[0].Value;
  const std::string_view accPwd = *fields[1].Value;
  const std::string_view content = *fields[2].Value;
  const std::string_view aimcodes = *fields[3].Value;

  if (!account.Matches(accName, accPwd)) {
    return Reject(TResultCode::BadAccount, "unknown account or wrong password");
  }
  if (!IsValidRecipientList(aimcodes)) {
    return Reject(TResultCode::BadRecipients, "aimcodes is not a comma-separated list of numbers");
  }
  if (content.empty()) return Reject(TResultCode::EmptyMessage, "content is empty");
  // EscapeForLine relies on valid UTF-8, so this must hold before a message is recorded.
  if (!IsValidUtf8(content)) return Reject(TResultCode::NotUtf8, "content is not valid UTF-8");

  TSendCheck accepted;
  accepted.Code = TResultCode::Accepted;
  // Copied into strings because the views may not outlive this call.
  accepted.Recipients = std::string(aimcodes);
  accepted.Message = std::string(content);
  return accepted;
}

}  // namespace tarvik::demo
