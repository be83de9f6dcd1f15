// SPDX-License-Identifier: Apache-2.0
#include "send/config.h"

#include <stdexcept>
#include <string_view>

#include "base/secret_memory.h"
#include "base/usage_error.h"
#include "base/wipe.h"
#include "gateway/errors.h"
#include "gateway/tls_connection.h"

namespace tarvik {

namespace {

double Seconds(const std::optional<std::string>& option, std::string_view name, double fromSettings) {
  if (!option) return fromSettings;
  const std::optional<double> value = ParseSeconds(*option);
  if (!value) throw EUsageError(std::string(name) + " needs a number of seconds, such as 10 or 2.5", true);
  return *value;
}

// SendConfigOf; usage: each failure as an EUsageError instead.
TSendConfig Checked(const TSettings& settings, bool usage) {
  TSendConfig config;
  try {
    config.Gateway = ParseGatewayAddress(settings.GatewayAddress);
  } catch (const std::invalid_argument& e) {
    if (!usage) throw;
    throw EUsageError(e.what());
  }
  try {
    config.CodePage = TCodePage(settings.CodePage.empty() ? TCodePage::LocaleCharset() : settings.CodePage);
  } catch (const std::invalid_argument& e) {
    if (!usage) throw;
    throw EUsageError(std::string(e.what()) + " (iconv --list shows the known names)");
  }
  config.ConnectTimeout = settings.ConnectTimeout;
  config.MaxTime = settings.MaxTime;
  config.MaxReplyBytes = settings.MaxReplyBytes;
  config.SuccessReply = settings.SuccessReply;
  config.CaFile = settings.CaFile;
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
  try {
    if (overrides.Gateway) settings.GatewayAddress = *overrides.Gateway;
    if (overrides.User) settings.UserName = *overrides.User;
    if (overrides.Tel) settings.Tel = *overrides.Tel;
    if (overrides.CodePage) settings.CodePage = *overrides.CodePage;
    settings.ConnectTimeout = Seconds(overrides.ConnectTimeout, "--connect-timeout", settings.ConnectTimeout);
    settings.MaxTime = Seconds(overrides.MaxTime, "--max-time", settings.MaxTime);
    if (overrides.SuccessReply) settings.SuccessReply = overrides.SuccessReply;
    if (overrides.CaFile) settings.CaFile = *overrides.CaFile;
    // A certificate from the command line comes with its own key (or none:
    // in its file), never with the settings file's key of another.
    if (overrides.ClientCert) {
      settings.ClientCert = *overrides.ClientCert;
      settings.ClientKey.clear();
    }
    if (overrides.ClientKey) settings.ClientKey = *overrides.ClientKey;
  } catch (...) {
    Wipe(settings.Password);
    throw;
  }
  return settings;
}

TSendConfig SendConfigOf(const TSettings& settings) { return Checked(settings, false); }

TSendConfig ResolveConfig(const TConfigOverrides& overrides, TSettings* settingsOut,
                          std::vector<std::string>* warnings) {
  TSettings settings;
  const TWipeGuard wipePassword(settings.Password);
  try {
    settings = SettingsWithOverrides(overrides, warnings);
  } catch (const EUsageError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw EUsageError(e.what());
  }
  TSendConfig config = Checked(settings, true);
  if (settingsOut) *settingsOut = std::move(settings);
  return config;
}

}  // namespace tarvik
