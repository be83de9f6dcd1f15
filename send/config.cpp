// SPDX-License-Identifier: Apache-2.0
#include "send/config.h"

#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>

#include "base/secret_memory.h"
#include "base/usage_error.h"
#include "base/wipe.h"
#include "gateway/errors.h"
#include "gateway/tls_connection.h"

namespace tarvik {

namespace {

// Turns the settings file and the command line's options into one checked configuration.
// SettingsWithOverrides loads the file and lays the given options over it; Checked then parses and
// tests the result. SendConfigOf exposes that second step with its own exception types, while
// ResolveConfig runs both steps and reports failures as usage errors. The settings carry the
// password and a proxy URL that may hold another, so SettingsWithOverrides and ResolveConfig wipe
// both when a later step throws.
double Seconds(const std::optional<std::string>& option, std::string_view name, double fromSettings) {
  if (!option) return fromSettings;
  const std::optional<double> value = ParseSeconds(*option);
  if (!value) throw EUsageError(std::string(name) + " needs a number of seconds, such as 10 or 2.5", true);
  return *value;
}

// A literal address of the family that `family` leaves out can never be
// reached: say so before anything is sent.
void RequireFamily(const std::string& host, TIpFamily family, std::string_view what) {
  if (family == TIpFamily::Any) return;
  TSocketAddress address;
  // A host name passes, as it has no family until it is resolved.
  if (!LiteralAddress(host, 0, address)) return;
  const bool v6 = address.Family() == AF_INET6;
  if (v6 == (family == TIpFamily::V6)) return;
  throw std::invalid_argument(std::string(what) + " " + UrlHost(host) + " is an " + (v6 ? "IPv6" : "IPv4") +
                              " address, and ip_family (--ipv4 / --ipv6) allows IPv" +
                              (family == TIpFamily::V6 ? "6" : "4") + " only");
}

// SendConfigOf; usage: each failure as an EUsageError instead.
TSendConfig Checked(const TSettings& settings, bool usage, const TGetEnv& getEnv) {
  TSendConfig config;
  try {
    config.Gateway = ParseGatewayAddress(settings.GatewayAddress);
  } catch (const std::invalid_argument& e) {
    // The bare throw keeps the exception's type for SendConfigOf's caller; with usage set, only
    // the message is carried over.
    if (!usage) throw;
    throw EUsageError(e.what());
  }
  try {
    config.CodePage = TCodePage(settings.CodePage.empty() ? TCodePage::LocaleCharset() : settings.CodePage);
  } catch (const std::invalid_argument& e) {
    if (!usage) throw;
    throw EUsageError(std::string(e.what()) + " (iconv --list shows the known names)");
  }
  // StrictFraming is not among these copies and stays false; a caller that wants it sets it on the
  // result.
  config.ConnectTimeout = settings.ConnectTimeout;
  config.MaxTime = settings.MaxTime;
  config.MaxReplyBytes = settings.MaxReplyBytes;
  config.SuccessReply = settings.SuccessReply;
  config.CaFile = settings.CaFile;
  config.IpFamily = settings.IpFamily;
  config.Retry = settings.Retry;
  try {
    const TProxyChoice choice = ChooseProxy(config.Gateway, settings.Proxy, "", settings.NoProxy, getEnv);
    if (!choice.Url.empty()) {
      try {
        config.Proxy = ParseProxyUrl(choice.Url);
      } catch (const std::invalid_argument& e) {
        if (choice.Source.empty()) throw;
        // This lands in the outer handler below, which makes it an EUsageError when usage is set.
        throw std::invalid_argument(std::string(e.what()) + " (from " + choice.Source + ")");
      }
      config.ProxySource = choice.Source;
      RequireFamily(config.Proxy->Host, config.IpFamily, "the proxy");
    } else {
      // Through a proxy the gateway's address is the proxy's to reach.
      RequireFamily(config.Gateway.Host, config.IpFamily, "the gateway");
    }
  } catch (const std::invalid_argument& e) {
    if (!usage) throw;
    throw EUsageError(e.what());
  }
  config.ClientCert = settings.ClientCert;
  config.ClientKey = settings.ClientKey;
  // A CA file or a client certificate that cannot serve would fail every
  // https send: the user's mistake, found before anything is sent.
  try {
    if (!config.CaFile.empty()) CheckTrustFile(config.CaFile);
    CheckClientCertificate(config.ClientCert, config.ClientKey);
  } catch (const ETlsError& e) {
    if (!usage) throw;
    throw EUsageError(e.what());
  }
  return config;
}

}  // namespace

TSettings SettingsWithOverrides(const TConfigOverrides& overrides, std::vector<std::string>* warnings) {
  TSettings settings = overrides.Config ? LoadSettings(*overrides.Config, true, warnings)
                                        : LoadSettings(DefaultSettingsPath(), false, warnings);
  // The file held the password: what reading and parsing it left on the
  // stack goes too.
  WipeStack();
  // From here the settings may hold secrets and a bad option can throw midway, so the whole block
  // sits under the handler that wipes them.
  try {
    if (overrides.Gateway) settings.GatewayAddress = *overrides.Gateway;
    if (overrides.User) settings.UserName = *overrides.User;
    if (overrides.Tel) settings.Tel = *overrides.Tel;
    if (overrides.CodePage) settings.CodePage = *overrides.CodePage;
    settings.ConnectTimeout = Seconds(overrides.ConnectTimeout, "--connect-timeout", settings.ConnectTimeout);
    settings.MaxTime = Seconds(overrides.MaxTime, "--max-time", settings.MaxTime);
    // Not dereferenced, unlike its neighbours: the setting is itself optional, and unset means
    // that no reply text is required.
    if (overrides.SuccessReply) settings.SuccessReply = overrides.SuccessReply;
    if (overrides.CaFile) settings.CaFile = *overrides.CaFile;
    // A certificate from the command line comes with its own key (or none:
    // in its file), never with the settings file's key of another.
    if (overrides.ClientCert) {
      settings.ClientCert = *overrides.ClientCert;
      settings.ClientKey.clear();
    }
    // Must follow the certificate's block, whose clear() would otherwise drop the key given here.
    // Given alone, it replaces only the key and keeps the file's certificate.
    if (overrides.ClientKey) settings.ClientKey = *overrides.ClientKey;
    if (overrides.IpFamily) {
      const std::optional<TIpFamily> family = ParseIpFamily(*overrides.IpFamily);
      if (!family) throw EUsageError("the address family must be any, 4 or 6", true);
      settings.IpFamily = *family;
    }
    if (overrides.Proxy) {
      // Wiped before the assignment, which could free the old buffer unwiped or leave the tail of
      // a longer URL behind a shorter one.
      if (settings.Proxy) Wipe(*settings.Proxy);
      settings.Proxy = *overrides.Proxy;
    }
    if (overrides.NoProxy) settings.NoProxy = *overrides.NoProxy;
    if (overrides.Retry) {
      const std::optional<int> count = ParseRetryCount(*overrides.Retry);
      // Tests for a missing value, not for zero: a parsed 0 is accepted.
      if (!count)
        throw EUsageError("--retry needs a number of tries from 0 to " + std::to_string(kMaxRetries), true);
      settings.Retry.Retries = *count;
    }
    settings.Retry.FixedDelay = Seconds(overrides.RetryDelay, "--retry-delay", settings.Retry.FixedDelay);
    settings.Retry.MaxTime = Seconds(overrides.RetryMaxTime, "--retry-max-time", settings.Retry.MaxTime);
  } catch (...) {
    // Unwinding would free these strings with their contents still in memory.
    if (settings.Proxy) Wipe(*settings.Proxy);
    Wipe(settings.Password);
    throw;
  }
  return settings;
}

TSendConfig SendConfigOf(const TSettings& settings, const TGetEnv& getEnv) { return Checked(settings, false, getEnv); }

TGetEnv SystemEnvironment() {
  // The pointer belongs to the environment, is null for an unset variable, and may go stale after
  // a later setenv.
  return [](const char* name) -> const char* { return std::getenv(name); };
}

TSendConfig ResolveConfig(const TConfigOverrides& overrides, TSettings* settingsOut,
                          std::vector<std::string>* warnings, const TGetEnv& getEnv) {
  TSettings settings;
  // Declared after the settings, so it is destroyed before them, while the string still exists.
  const TWipeGuard wipePassword(settings.Password);
  // The proxy's URL may hold its password: kept in the configuration's
  // TProxy alone.
  struct TWipeProxy {
    // A reference, because the settings are filled only after this guard is made.
    TSettings& Settings;
    ~TWipeProxy() {
      if (Settings.Proxy) Wipe(*Settings.Proxy);
    }
  } wipeProxy{settings};
  try {
    settings = SettingsWithOverrides(overrides, warnings);
  } catch (const EUsageError&) {
    // Passed on as it is: rebuilding it from what() alone, as below, would lose the hint.
    throw;
  } catch (const std::runtime_error& e) {
    throw EUsageError(e.what());
  }
  TSendConfig config = Checked(settings, true, getEnv);
  if (settings.Proxy) Wipe(*settings.Proxy);
  // reset() alone would free the URL without clearing it, hence the wipe first.
  settings.Proxy.reset();  // the configuration holds it
  // Reached only on success, so a throw leaves the caller's object untouched. A short password is
  // copied rather than handed over by the move, and the guard still covers the local string.
  if (settingsOut) *settingsOut = std::move(settings);
  return config;
}

}  // namespace tarvik
