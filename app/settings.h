// The settings file: an INI file the program reads and never writes.
//
//   [gateway]
//   address = 127.0.0.1:8080     ; host or host:port
//   codepage = GBK               ; iconv name; default: the locale's charset
//   [start]
//   user = demo
//   password = secret            ; "quoted" to keep surrounding spaces
//   tel = 13800000000
#pragma once

#include <string>
#include <vector>

namespace tarvik {

inline constexpr const char* kDefaultGatewayAddress = "127.0.0.1:8080";

struct TSettings {
  std::string GatewayAddress = kDefaultGatewayAddress;
  std::string CodePage;  // empty: the locale's charset
  std::string UserName;
  std::string Password;
  std::string Tel;
  bool HasPassword = false;
};

// $XDG_CONFIG_HOME/tarvik-sms/tarvik-sms.conf, or ~/.config/... without it.
std::string DefaultSettingsPath();

// Reads the file; a missing file gives the defaults when `mustExist` is
// false and throws std::runtime_error otherwise (as does an unreadable or
// malformed file).  Problems worth telling the user (a password in a file
// that others may read) are added to `warnings`.
TSettings LoadSettings(const std::string& path, bool mustExist,
                       std::vector<std::string>* warnings);

}  // namespace tarvik
