// SPDX-License-Identifier: Apache-2.0
// The demo gateway's command line.  The password never comes from the
// command line (others could read it from the process list): it is read
// from a file or from standard input.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::demo {

inline constexpr const char* kDefaultListen = "127.0.0.1:8080";
inline constexpr const char* kDefaultUser = "demo";

struct TListenAddress {
  std::string Host;  // without brackets for IPv6
  int Port = 0;      // 0: the system picks a free port
};

struct TOptions {
  TListenAddress Listen{"127.0.0.1", 8080};
  std::string User = kDefaultUser;
  std::string PasswordFile;
  bool PasswordStdin = false;
  // HTTPS when both are given: the certificate chain and its key (PEM).
  std::string TlsCert;
  std::string TlsKey;
  bool Help = false;
  bool Version = false;
};

struct TOptionsResult {
  TOptions Options;
  std::string Error;  // empty: the command line is good
};

// `args` excludes the program name.  Takes "--name VALUE" and "--name=VALUE".
TOptionsResult ParseOptions(const std::vector<std::string>& args);

// "HOST:PORT" with an IPv4 address or a name, or "[IPV6]:PORT".
std::optional<TListenAddress> ParseListenAddress(std::string_view text);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// The first line of `in`, its LF and a CR just before it removed; nothing
// else is trimmed.  Empty when `in` is empty.
std::string ReadPasswordLine(std::istream& in);

std::string UsageText(std::string_view program);

}  // namespace tarvik::demo
