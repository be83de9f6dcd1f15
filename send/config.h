// SPDX-License-Identifier: Apache-2.0
// Where a send's configuration comes from, for both programs: the settings
// file (send/settings.h) with the command line's overrides applied, then
// each value checked and parsed once.
//
//   TConfigOverrides overrides;        // what the command line gave
//   overrides.Gateway = "https://gw.example";
//   TSettings settings;                // the start values come back here
//   const TSendConfig config = ResolveConfig(overrides, &settings, &warnings);
//   TSender sender(config);            // send/sender.h
//
// ResolveConfig is the two steps below in one, every failure an
// EUsageError; tarvik-sms-send uses it.  The window takes the two steps
// apart (the settings at start-up, the check when its window is made), as
// its start-up reports the two kinds of failure in different ways.
//
// A setting that a later version adds (a proxy, an address family, a
// client certificate) gets a field in TSettings and in the settings file,
// an optional override here, and a checked field in TSendConfig that
// TSender hands to its client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/connector.h"
#include "gateway/proxy.h"
#include "gateway/reply_limits.h"
#include "gateway/retry.h"
#include "send/codepage.h"
#include "send/send_core.h"
#include "send/settings.h"

namespace tarvik {

// What a command line says about the configuration: each field set only
// when its option was given, in UTF-8 (the caller converts from the
// terminal's charset).  Seconds and such are the text as typed.
struct TConfigOverrides {
  std::optional<std::string> Config;  // the settings file, which must then exist
  std::optional<std::string> Gateway;
  std::optional<std::string> User;
  std::optional<std::string> Tel;
  std::optional<std::string> CodePage;
  std::optional<std::string> ConnectTimeout;  // --connect-timeout
  std::optional<std::string> MaxTime;         // --max-time
  std::optional<std::string> SuccessReply;
  std::optional<std::string> CaFile;          // --cacert
  std::optional<std::string> ClientCert;      // --cert
  std::optional<std::string> ClientKey;       // --key
  std::optional<std::string> IpFamily;        // "4" (--ipv4) or "6" (--ipv6)
  std::optional<std::string> Proxy;           // --proxy; "": none
  std::optional<std::string> NoProxy;         // --noproxy
  std::optional<std::string> Retry;           // --retry
  std::optional<std::string> RetryDelay;      // --retry-delay
  std::optional<std::string> RetryMaxTime;    // --retry-max-time
};

// The checked configuration of the client and of what a reply means.  It
// holds no secret but the proxy's credentials (wiped with it): the start
// values (the password among them) stay in TSettings.
struct TSendConfig {
  TEndpoint Gateway;  // the send endpoint, parsed once
  TCodePage CodePage{"UTF-8"};  // of the account name, the password and the recipients
  double ConnectTimeout = 0;    // seconds; 0: no limit
  double MaxTime = 0;           // seconds; 0: no limit
  std::uint64_t MaxReplyBytes = kDefaultMaxBodyBytes;
  std::string CaFile;           // checked: it can serve as trust anchors
  // Checked: a client certificate and its key (empty: in ClientCert's
  // file), for a gateway that asks for one; empty: none.
  std::string ClientCert;
  std::string ClientKey;
  // When set, a reply whose trimmed text differs from it is a rejection.
  std::optional<std::string> SuccessReply;
  // Whether a reply cut short (a body short of its Content-Length, a chunk
  // size that is not hexadecimal) fails the send as uncertain rather than
  // count as the gateway's answer (TIdHTTP::StrictFraming).
  // tarvik-sms-send sets it; the window shows what arrived.
  bool StrictFraming = false;
  TIpFamily IpFamily = TIpFamily::Any;
  // The proxy for this gateway (from the settings, else the environment),
  // and the variable it came from ("https_proxy"; empty for the settings or
  // an option).
  std::optional<TProxy> Proxy;
  std::string ProxySource;
  TRetryPolicy Retry;
};

// Step one: the settings file read (overrides.Config, which must exist, or
// the default file, which may be missing) and the overrides put over it;
// problems worth a warning go to `warnings`.  Nothing is checked beyond the
// file's syntax and the overrides' numbers.  Throws std::runtime_error for
// a settings file that cannot be used, EUsageError (with the hint) for an
// override that is not a number of seconds.
TSettings SettingsWithOverrides(const TConfigOverrides& overrides, std::vector<std::string>* warnings);

// The process's environment (getenv), for the proxy's choice.
TGetEnv SystemEnvironment();

// Step two: the gateway address parsed, the code page (empty: the locale's)
// opened, the CA file and the client certificate checked, the proxy chosen
// (ChooseProxy, with `getEnv` for the environment) and parsed.  Throws
// std::invalid_argument for an address, code page or proxy that cannot be
// used (or an address of the family that ip_family leaves out), ETlsError
// for a CA file or client certificate that cannot serve.
TSendConfig SendConfigOf(const TSettings& settings, const TGetEnv& getEnv = SystemEnvironment());

// Both steps.  `settings`, when given, receives the settings with the
// overrides applied (the start values: account name, password, recipients);
// the caller wipes the password (the proxy's URL is wiped and left unset:
// the configuration holds the proxy).  Every failure is an EUsageError, its
// message that of the step; warnings are in `warnings` also when it throws.
TSendConfig ResolveConfig(const TConfigOverrides& overrides, TSettings* settings,
                          std::vector<std::string>* warnings, const TGetEnv& getEnv = SystemEnvironment());

}  // namespace tarvik
