// SPDX-License-Identifier: Apache-2.0
// The settings file's reader.  The format is a small INI dialect:
//
// - "[section]" lines; "key = value" lines; names ignore case.
// - Lines whose first non-blank character is ";" or "#" are comments, and so
//   is the rest of a line from a ";" or "#" that follows a blank.
// - A value is trimmed of blanks, unless it is written in double quotes:
//   then it is exactly what stands between them, where \" stands for a
//   quote and \\ for a backslash.  A password with surrounding spaces, or
//   one holding " ;" or " #", needs the quotes.
// - A key that appears twice takes its last value.  An empty gateway
//   address means the default.
//
// Unknown sections and keys are reported as warnings, not failures, so that
// a file written for a later version still works.

#include "send/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/wipe.h"
#include "send/fd.h"

namespace tarvik {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsCommentStart(char c) { return c == ';' || c == '#'; }

class EParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value part of a "key = value" line, its comment removed.  A value
// may be the password: it is built in one heap buffer (see AppendSecret),
// never grown or copied.
std::string ParseValue(std::string_view raw) {
  raw = TrimBlanks(raw);
  std::string value;
  value.reserve(std::max<std::size_t>(raw.size(), 64));
  if (raw.empty() || raw.front() != '"') {
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (IsCommentStart(raw[i]) && (i == 0 || IsBlank(raw[i - 1]))) {
        raw = raw.substr(0, i);
        break;
      }
    value.append(TrimBlanks(raw));
    return value;
  }
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= raw.size()) throw EParseError("the closing quote is missing");
    const char c = raw[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= raw.size() || (raw[i + 1] != '"' && raw[i + 1] != '\\'))
        throw EParseError("a backslash in quotes must be followed by \" or \\");
      value += raw[++i];
    } else {
      value += c;
    }
  }
  const std::string_view rest = TrimBlanks(raw.substr(i + 1));
  if (!rest.empty() && !IsCommentStart(rest.front()))
    throw EParseError("text after the closing quote");
  return value;
}

// The file holds the password: the bytes grow without leaving copies, and
// the read buffer on the stack is wiped.
std::string ReadWholeFile(int fd, const std::string& path, std::size_t sizeHint) {
  std::string bytes;
  bytes.reserve(std::min<std::size_t>(sizeHint + 1, std::size_t{1} << 20));
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Wipe(bytes);
      throw std::runtime_error(path + ": " + std::strerror(err));
    }
    AppendSecret(bytes, std::string_view(buffer, static_cast<std::size_t>(n)));
    Wipe(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > 1 << 20) {
      Wipe(bytes);
      throw std::runtime_error(path + ": too large for a settings file");
    }
  }
  return bytes;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string UserText(uid_t uid) {
  if (const passwd* pw = getpwuid(uid)) return "user " + std::string(pw->pw_name);
  return "uid " + std::to_string(uid);
}

bool OwnedSafely(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// As ssh does for its files: whoever can change the file, or replace it in
// its folder, can point the address at a host of their own and collect
// the password's digest.  A folder with the sticky bit (as /tmp) lets no
// one replace another's file.
void CheckWhoCanChange(const std::string& path, const struct stat& st,
                       const std::function<void(const std::string&)>& warn) {
  // Only a regular file keeps what someone wrote into it: /dev/null, the
  // usual "no settings", is writable by all.
  const bool regular = S_ISREG(st.st_mode);
  if (regular && !OwnedSafely(st))
    warn(path + " belongs to " + UserText(st.st_uid) +
         ", who can change the gateway it names; use a settings file of your own");
  if (regular && (st.st_mode & (S_IWGRP | S_IWOTH)))
    warn(path + " can be changed by other users (mode " + ModeText(st.st_mode) +
         "), who could point the gateway address at their own host; chmod go-w it");

  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  std::error_code ec;
  const fs::path given = fs::absolute(path, ec).parent_path();
  if (!ec) folders.push_back(given);
  const fs::path resolved = fs::canonical(path, ec).parent_path();
  if (!ec && (folders.empty() || !fs::equivalent(resolved, folders.front(), ec) || ec))
    folders.push_back(resolved);  // a symbolic link elsewhere: both folders count
  for (const fs::path& folder : folders) {
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) continue;
    if (!OwnedSafely(dir))
      warn("the folder " + folder.string() + " of " + path + " belongs to " + UserText(dir.st_uid) +
           ", who could replace the file; keep it in a folder of your own");
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
      warn("the folder " + folder.string() + " of " + path + " can be changed by other users (mode " +
           ModeText(dir.st_mode) + "), who could replace the file; chmod go-w " + folder.string());
  }
}

}  // namespace

std::optional<double> ParseSeconds(std::string_view text) {
  // Digits, at most one ".", at least one digit; no sign, exponent or
  // spaces, so that what parses is what a person meant.
  std::size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1 || text.size() > 32) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!(value >= 0) || value > 366.0 * 24 * 3600) return std::nullopt;
  return value;
}

bool IsRegularFileOrDevNull(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  struct stat null {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

std::optional<TIpFamily> ParseIpFamily(std::string_view text) {
  if (text::EqualsIgnoreCase(text, "any")) return TIpFamily::Any;
  if (text == "4") return TIpFamily::V4;
  if (text == "6") return TIpFamily::V6;
  return std::nullopt;
}

std::optional<int> ParseRetryCount(std::string_view text) {
  const std::optional<std::uint64_t> n = text::ParseDecimal(text);
  if (!n || *n > static_cast<std::uint64_t>(kMaxRetries)) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<std::uint64_t> ParseByteCount(std::string_view text) {
  const std::optional<std::uint64_t> value = text::ParseDecimal(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::string DefaultSettingsPath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    base = std::string(home ? home : ".") + "/.config";
  }
  return base + "/tarvik-sms/tarvik-sms.conf";
}

TSettings LoadSettings(const std::string& path, bool mustExist,
                       std::vector<std::string>* warnings) {
  // Opened without blocking, so that a FIFO is refused at once instead of
  // waiting for a writer.
  TFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    const int err = errno;
    if (!mustExist && (err == ENOENT || err == ENOTDIR)) return TSettings();
    throw std::runtime_error(path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error(path + ": is a directory");
  if (!IsRegularFileOrDevNull(st)) throw std::runtime_error(path + ": is not a regular file");
  std::string bytes = ReadWholeFile(fd.Get(), path, static_cast<std::size_t>(st.st_size));
  const TWipeGuard wipeBytes(bytes);
  TSettings settings = ParseSettings(bytes, path, warnings);

  const auto warn = [&](const std::string& text) {
    if (warnings) warnings->push_back(text);
  };
  CheckWhoCanChange(path, st, warn);
  if (settings.HasPassword && !settings.Password.empty() && (st.st_mode & (S_IRGRP | S_IROTH)))
    warn(path + " holds a password and can be read by other users; chmod 600 it");
  return settings;
}

TSettings ParseSettings(std::string_view bytes, const std::string& path,
                        std::vector<std::string>* warnings) {
  TSettings settings;
  const auto warn = [&](const std::string& text) {
    if (warnings) warnings->push_back(text);
  };

  std::string_view rest = bytes;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte order mark
  std::string section;
  int lineNumber = 0;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = TrimBlanks(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    ++lineNumber;
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";

    if (line.empty() || IsCommentStart(line.front())) continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) throw std::runtime_error(where + "the closing ']' is missing");
      const std::string_view after = TrimBlanks(line.substr(close + 1));
      if (!after.empty() && !IsCommentStart(after.front()))
        throw std::runtime_error(where + "text after the section name");
      section = text::ToLowerAscii(TrimBlanks(line.substr(1, close - 1)));
      if (section != "gateway" && section != "start" && section != "limits") warn(where + "unknown section [" + section + "]");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      throw std::runtime_error(where + "expected \"key = value\" or \"[section]\"");
    const std::string key = text::ToLowerAscii(TrimBlanks(line.substr(0, eq)));
    if (key.empty()) throw std::runtime_error(where + "the key is missing");
    std::string value;
    const TWipeGuard wipeValue(value);
    try {
      value = ParseValue(line.substr(eq + 1));
    } catch (const EParseError& e) {
      throw std::runtime_error(where + e.what());
    }

    if (section == "gateway" && key == "address") {
      settings.GatewayAddress = value.empty() ? kDefaultGatewayAddress : value;
    } else if (section == "gateway" && key == "codepage") {
      settings.CodePage = value;
    } else if (section == "gateway" && (key == "connect_timeout" || key == "max_time")) {
      const std::optional<double> seconds = ParseSeconds(value);
      if (!seconds)
        throw std::runtime_error(where + key + " must be a number of seconds, such as 10 or 2.5");
      (key == "max_time" ? settings.MaxTime : settings.ConnectTimeout) = *seconds;
    } else if (section == "gateway" && key == "success_reply") {
      // Empty means unset, as if the key were not there.
      if (value.empty()) {
        settings.SuccessReply.reset();
      } else {
        settings.SuccessReply = value;
      }
    } else if (section == "gateway" && key == "max_reply_bytes") {
      const std::optional<std::uint64_t> bytes = ParseByteCount(value);
      if (!bytes) throw std::runtime_error(where + "max_reply_bytes must be a number of bytes from 1 up");
      settings.MaxReplyBytes = *bytes;
    } else if (section == "gateway" && key == "cafile") {
      settings.CaFile = value;
    } else if (section == "gateway" && key == "ip_family") {
      const std::optional<TIpFamily> family = ParseIpFamily(value);
      if (!family) throw std::runtime_error(where + "ip_family must be any, 4 or 6");
      settings.IpFamily = *family;
    } else if (section == "gateway" && key == "proxy") {
      if (settings.Proxy) Wipe(*settings.Proxy);
      settings.Proxy = std::move(value);  // may hold the proxy's password
    } else if (section == "gateway" && key == "noproxy") {
      settings.NoProxy = value;
    } else if (section == "gateway" && key == "retry") {
      const std::optional<int> count = ParseRetryCount(value);
      if (!count)
        throw std::runtime_error(where + "retry must be a number of tries from 0 to " + std::to_string(kMaxRetries));
      settings.Retry.Retries = *count;
    } else if (section == "gateway" && (key == "retry_delay" || key == "retry_max_time")) {
      const std::optional<double> seconds = ParseSeconds(value);
      if (!seconds)
        throw std::runtime_error(where + key + " must be a number of seconds, such as 10 or 2.5");
      (key == "retry_delay" ? settings.Retry.FixedDelay : settings.Retry.MaxTime) = *seconds;
    } else if (section == "gateway" && key == "client_cert") {
      settings.ClientCert = value;
    } else if (section == "gateway" && key == "client_key") {
      settings.ClientKey = value;
    } else if (section == "limits" && (key == "max_message_bytes" || key == "max_batch_bytes")) {
      const std::optional<std::uint64_t> bytes = ParseByteCount(value);
      if (!bytes) throw std::runtime_error(where + key + " must be a number of bytes from 1 up");
      (key == "max_message_bytes" ? settings.MaxMessageBytes : settings.MaxBatchBytes) = *bytes;
    } else if (section == "start" && key == "user") {
      settings.UserName = value;
    } else if (section == "start" && key == "password") {
      Wipe(settings.Password);
      settings.Password = std::move(value);
      settings.HasPassword = true;
    } else if (section == "start" && key == "tel") {
      settings.Tel = value;
    } else if (section == "gateway" || section == "start" || section == "limits") {
      warn(where + "unknown key \"" + key + "\" in [" + section + "]");
    } else if (section.empty()) {
      warn(where + "key \"" + key + "\" outside any section is ignored");
    }
  }
  return settings;
}

}  // namespace tarvik
