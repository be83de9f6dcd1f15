// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/options.h"

#include <arpa/inet.h>

#include <charconv>

#include "demo-gateway/send_check.h"

namespace tarvik::demo {

// Turns argument strings into a TOptions or one error message, and supplies the help text and the
// password line reader. ParseOptions walks the arguments once, passes the --listen value to
// ParseListenAddress, and checks how options combine only after the loop. Nothing here prints or
// exits: a caller looks at Error before it uses Options. Host names are not looked up, so a name
// that does not exist passes the parser.
std::optional<TListenAddress> ParseListenAddress(std::string_view text) {
  TListenAddress address;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // In "[::1]:8080" the bracket closes at 4 and the colon must stand at 5, which gives host
    // "::1" and port text from 6. The size test comes before the index, so "[::1]" alone is
    // refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    address.Host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    in6_addr probe{};
    if (inet_pton(AF_INET6, address.Host.c_str(), &probe) != 1) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.Host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    // The split was at the last colon, so a colon left in the host means an IPv6 address without
    // brackets: "::1:80" would give host "::1" and is refused as ambiguous.
    if (address.Host.empty() || address.Host.find(':') != std::string::npos) return std::nullopt;
  }
  // Five digits make at most 99999, which fits an int, so from_chars below cannot overflow and its
  // result needs no check.
  if (address.Host.empty() || portText.empty() || portText.size() > 5) return std::nullopt;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::from_chars(portText.data(), portText.data() + portText.size(), address.Port);
  // 65535 passes and 70000 does not; 0 passes too and asks for a free port.
  if (address.Port > 65535) return std::nullopt;
  return address;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // Catches other spellings of ::1, such as "0:0:0:0:0:0:0:1". Names other than "localhost" fall
  // through to false.
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The first error ends the parse, and Options is then only partly filled. When an option with a
// value is repeated, the last one wins.
TOptionsResult ParseOptions(const std::vector<std::string>& args) {
  TOptionsResult result;
  TOptions& o = result.Options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    if (name.starts_with("--")) {
      // Splits at the first "=", so "--user=a=b" gives the value "a=b". Single-dash arguments are
      // not split, which leaves "-h=x" an unknown option.
      if (const std::size_t eq = name.find('='); eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      // Steps the loop's own index so that the value is not read again as an option. The next
      // argument is taken whatever it looks like: "--user --help" names the account "--help".
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&]() {
      if (inlineValue) result.Error = name + " takes no value";
      return !inlineValue.has_value();
    };

    if (name == "--help" || name == "-h") {
      o.Help = flag();
    } else if (name == "--version") {
      o.Version = flag();
    } else if (name == "--password-stdin") {
      o.PasswordStdin = flag();
    } else if (name == "--listen" || name == "--user" || name == "--password-file" || name == "--tls-cert" ||
               name == "--tls-key") {
      const auto v = value();
      if (!v) {
        result.Error = name + " needs a value";
      } else if (name == "--listen") {
        const auto address = ParseListenAddress(*v);
        if (!address) {
          result.Error = "--listen wants ADDR:PORT (such as 127.0.0.1:8080 or [::1]:8080), not '" + *v + "'";
        } else {
          o.Listen = *address;
        }
      } else if (name == "--user") {
        if (v->empty()) result.Error = "--user needs a non-empty name";
        o.User = *v;
      } else if (name == "--tls-cert" || name == "--tls-key") {
        // "--tls-cert=" yields a value that is present but empty, so the missing-value test above
        // does not catch it.
        if (v->empty()) result.Error = name + " needs a file name";
        (name == "--tls-cert" ? o.TlsCert : o.TlsKey) = *v;
      } else {
        if (v->empty()) result.Error = "--password-file needs a file name";
        o.PasswordFile = *v;
      }
    } else if (name == "--password") {
      // Known only so that the reason can be given; the message leaves out any value that was
      // typed.
      result.Error = "the password is never taken from the command line: use --password-file FILE or --password-stdin";
    } else {
      result.Error = "unknown option '" + args[i] + "'";
    }
    if (!result.Error.empty()) return result;
  }
  // Help and version need no password, so they return before the checks on combinations, but a bad
  // argument anywhere in the list has already been reported.
  if (o.Help || o.Version) return result;
  // Both empty means plain HTTP and both set means HTTPS; the two sides differ only when one file
  // was given without the other.
  if (o.TlsCert.empty() != o.TlsKey.empty()) {
    result.Error = "HTTPS needs both --tls-cert FILE and --tls-key FILE";
  } else if (o.PasswordStdin && !o.PasswordFile.empty()) {
    result.Error = "give either --password-file or --password-stdin, not both";
  } else if (!o.PasswordStdin && o.PasswordFile.empty()) {
    result.Error = "the demo account needs a password: --password-file FILE or --password-stdin";
  }
  return result;
}

std::string ReadPasswordLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline has already dropped the LF. Only one CR goes, so "abc\r\r\n" yields "abc\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string UsageText(std::string_view program) {
  std::string text;
  text += "Usage: ";
  text += program;
  text +=
      " [--listen ADDR:PORT] [--user NAME] (--password-file FILE | --password-stdin)\n"
      "       [--tls-cert FILE --tls-key FILE]\n"
      "\n"
      "A demo SMS gateway for trying tarvik-sms: it accepts POST /sdk/send from\n"
      "one account, checks the form and prints each accepted message on its\n"
      "standard output as one line: local time, tab, recipients, tab, text.\n"
      "\n"
      "  --listen ADDR:PORT    address to listen on (default ";
  // Only the help shows this string; the address really used is the initial value of
  // TOptions::Listen, so change both together.
  text += kDefaultListen;
  text +=
      "); port 0 picks a free\n"
      "                        port; the address in use is told on standard error\n"
      "  --user NAME           the demo account's name (default \"";
  text += kDefaultUser;
  text +=
      "\")\n"
      "  --password-file FILE  read the account's password from the first line of FILE\n"
      "  --password-stdin      read it from the first line of standard input\n"
      "  --tls-cert FILE       serve HTTPS with this certificate chain (PEM, leaf first)\n"
      "  --tls-key FILE        and this private key (PEM, not encrypted)\n"
      "  --help                show this text\n"
      "  --version             show the version\n"
      "\n"
      "The form: accName=NAME, accPwd=upper-case hex MD5 of the password,\n"
      "content=message (UTF-8), aimcodes=numbers separated by commas; other\n"
      "items (such as the bare \"dataTypestring\") are ignored.\n"
      "\n"
      "The reply (status 200, text/plain; charset=utf-8) is a result code:\n";
  // The rows come from the table in send_check.cpp, so a code added there appears in the help by
  // itself.
  for (const auto& row : ResultCodeTable()) {
    text += "  " + ResultReply(row.Code) + "  " + row.Meaning + "\n";
  }
  text +=
      "Other paths answer 404, other methods on /sdk/send 405.\n"
      "SIGINT or SIGTERM stops the gateway.\n";
  return text;
}

}  // namespace tarvik::demo
