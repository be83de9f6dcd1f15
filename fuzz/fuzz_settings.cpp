// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the settings file's parser as the file's text.
//
// A file that parses is written back by a small writer of its own (every
// value in double quotes, \" and \\ escaped, numbers in their shortest
// decimal form) and parsed again: every value must come back the same, with
// no warning.  A file that does not parse must fail with a message that
// names the file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "send/settings.h"

namespace {

using tarvik::TSettings;

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Seconds(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  FUZZ_CHECK(result.ec == std::errc());
  return std::string(text, result.ptr);
}

std::string Write(const TSettings& s) {
  std::string out = "[gateway]\n";
  out += "address = " + Quoted(s.GatewayAddress) + "\n";
  out += "codepage = " + Quoted(s.CodePage) + "\n";
  out += "connect_timeout = " + Seconds(s.ConnectTimeout) + "\n";
  out += "max_time = " + Seconds(s.MaxTime) + "\n";
  if (s.SuccessReply) out += "success_reply = " + Quoted(*s.SuccessReply) + "\n";
  out += "max_reply_bytes = " + std::to_string(s.MaxReplyBytes) + "\n";
  out += "cafile = " + Quoted(s.CaFile) + "\n";
  out += std::string("ip_family = ") +
         (s.IpFamily == tarvik::TIpFamily::V4 ? "4" : s.IpFamily == tarvik::TIpFamily::V6 ? "6" : "any") + "\n";
  if (s.Proxy) out += "proxy = " + Quoted(*s.Proxy) + "\n";
  if (s.NoProxy) out += "noproxy = " + Quoted(*s.NoProxy) + "\n";
  out += "retry = " + std::to_string(s.Retry.Retries) + "\n";
  out += "retry_delay = " + Seconds(s.Retry.FixedDelay) + "\n";
  out += "retry_max_time = " + Seconds(s.Retry.MaxTime) + "\n";
  out += "client_cert = " + Quoted(s.ClientCert) + "\n";
  out += "client_key = " + Quoted(s.ClientKey) + "\n";
  out += "[limits]\n";
  out += "max_message_bytes = " + std::to_string(s.MaxMessageBytes) + "\n";
  out += "max_batch_bytes = " + std::to_string(s.MaxBatchBytes) + "\n";
  out += "[start]\n";
  out += "user = " + Quoted(s.UserName) + "\n";
  if (s.HasPassword) out += "password = " + Quoted(s.Password) + "\n";
  out += "tel = " + Quoted(s.Tel) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = "fuzz.conf";
  std::vector<std::string> warnings;
  TSettings parsed;
  try {
    parsed = tarvik::ParseSettings(text, name, &warnings);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).substr(0, name.size() + 1) == name + ":");
    return 0;
  }
  for (const std::string& warning : warnings) FUZZ_CHECK(warning.rfind(name + ":", 0) == 0);
  FUZZ_CHECK(!parsed.GatewayAddress.empty());
  FUZZ_CHECK(parsed.MaxReplyBytes > 0);
  FUZZ_CHECK(parsed.ConnectTimeout >= 0 && parsed.MaxTime >= 0);
  FUZZ_CHECK(!parsed.SuccessReply || !parsed.SuccessReply->empty());

  const std::string written = Write(parsed);
  std::vector<std::string> again;
  TSettings reread;
  try {
    reread = tarvik::ParseSettings(written, name, &again);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "the written file does not parse: %s\n", e.what());
    std::abort();
  }
  FUZZ_CHECK(again.empty());
  // TSettings' own comparison covers every member, so a key this writer
  // does not know yet shows up as a finding.
  FUZZ_CHECK(reread == parsed);
  return 0;
}
