// SPDX-License-Identifier: Apache-2.0
// The settings file: an INI file the program reads and never writes.
//
//   [gateway]
//   address = 127.0.0.1:8080     ; host or host:port
//   codepage = GBK               ; iconv name; default: the locale's charset
//   connect_timeout = 10         ; seconds (decimals allowed); default: none
//   max_time = 30                ; seconds for the whole exchange; default: none
//   success_reply = 0            ; the gateway's reply for an accepted message
//   max_reply_bytes = 1048576    ; largest reply body accepted
//   cafile = /path/ca.pem        ; extra trust anchors for an https gateway
//   ip_family = any              ; any, 4 or 6: the families a name is tried over
//   proxy = http://proxy:3128    ; an HTTP proxy; "" goes direct whatever the environment says
//   noproxy = .example.com       ; hosts reached directly (as no_proxy)
//   retry = 3                    ; tries more when nothing reached the gateway
//   retry_delay = 5              ; seconds between them (default: 1 s doubling)
//   retry_max_time = 60          ; no try starts after this many seconds
//   client_cert = /path/me.pem   ; a client certificate for a gateway that asks for one
//   client_key = /path/me.key    ; its private key (default: in client_cert's file)
//   [limits]
//   max_message_bytes = 16777216 ; largest message read (16 MiB)
//   max_batch_bytes = 1073741824 ; largest batch file read (1 GiB)
//   [start]
//   user = demo
//   password = secret            ; "quoted" to keep surrounding spaces
//   tel = 13800000000
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/connector.h"
#include "gateway/reply_limits.h"
#include "gateway/retry.h"

namespace tarvik {

inline constexpr const char* kDefaultGatewayAddress = "127.0.0.1:8080";
// The largest message and batch file read, by default.  A batch's lines
// may be as long as a message and 64 KiB more (its other fields).
inline constexpr std::uint64_t kDefaultMaxMessageBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kDefaultMaxBatchBytes = std::uint64_t{1} << 30;

struct TSettings {
  std::string GatewayAddress = kDefaultGatewayAddress;
  std::string CodePage;  // empty: the locale's charset
  double ConnectTimeout = 0;  // seconds; 0: no limit
  double MaxTime = 0;         // seconds; 0: no limit
  // When set, a reply whose trimmed text differs from it is a rejection.
  std::optional<std::string> SuccessReply;
  std::uint64_t MaxReplyBytes = kDefaultMaxBodyBytes;
  std::string CaFile;
  TIpFamily IpFamily = TIpFamily::Any;
  // The proxy's URL; unset: from the environment; "": none.  May hold the
  // proxy's password: the holder wipes it.
  std::optional<std::string> Proxy;
  std::optional<std::string> NoProxy;  // unset: from the environment
  TRetryPolicy Retry;
  std::string ClientCert;  // PEM; empty: none
  std::string ClientKey;   // PEM, without a passphrase; empty: in ClientCert's file
  std::uint64_t MaxMessageBytes = kDefaultMaxMessageBytes;
  std::uint64_t MaxBatchBytes = kDefaultMaxBatchBytes;
  std::string UserName;
  std::string Password;
  std::string Tel;
  bool HasPassword = false;

  bool operator==(const TSettings&) const = default;
};

// A time limit in seconds: a decimal number such as "10" or "2.5", at
// least 0 and at most a year (0: no limit); nullopt for anything else.
std::optional<double> ParseSeconds(std::string_view text);

// "any", "4" or "6"; nullopt for anything else.
std::optional<TIpFamily> ParseIpFamily(std::string_view text);

// A count of further tries: a decimal number from 0 to kMaxRetries.
inline constexpr int kMaxRetries = 10000;
std::optional<int> ParseRetryCount(std::string_view text);

// A byte count: a decimal number from 1 up; nullopt for anything else.
std::optional<std::uint64_t> ParseByteCount(std::string_view text);

// $XDG_CONFIG_HOME/tarvik-sms/tarvik-sms.conf, or ~/.config/... without it.
std::string DefaultSettingsPath();

// A file that can be read to its end without waiting: a regular file, or
// /dev/null (the usual "nothing").  A FIFO, a socket or another device is
// not, so that settings and trust files never block or read forever.
bool IsRegularFileOrDevNull(const struct stat& st);

// Reads the file; a missing file gives the defaults when `mustExist` is
// false and throws std::runtime_error otherwise (as does an unreadable or
// malformed file).  Problems worth telling the user are added to
// `warnings`: a file or folder that other users can change (write bits for
// group or others, a folder without the sticky bit, an owner other than
// the user or root), a password in a file that others may read.
TSettings LoadSettings(const std::string& path, bool mustExist,
                       std::vector<std::string>* warnings);

// The file's text as LoadSettings reads it, without looking at the file:
// `path` only names it in the messages.
TSettings ParseSettings(std::string_view bytes, const std::string& path,
                        std::vector<std::string>* warnings);

}  // namespace tarvik
