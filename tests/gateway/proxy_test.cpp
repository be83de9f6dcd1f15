// SPDX-License-Identifier: Apache-2.0
// The proxy's URL, the choice of a proxy from the options, the settings
// and the environment, the no-proxy list, and the forwarded request head.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/endpoint.h"
#include "gateway/proxy.h"
#include "gateway/request_writer.h"

namespace tarvik {
namespace {

TEST(ProxyUrl, Parts) {
  struct {
    const char* Url;
    const char* Host;
    int Port;
    bool Credentials;
    const char* User;
    const char* Password;
  } rows[] = {
      {"http://proxy.example:3128", "proxy.example", 3128, false, "", ""},
      {"proxy.example:3128", "proxy.example", 3128, false, "", ""},
      {"HTTP://proxy.example/", "proxy.example", kDefaultProxyPort, false, "", ""},
      {"http://[::1]:8080", "::1", 8080, false, "", ""},
      {"http://10.0.0.1", "10.0.0.1", 1080, false, "", ""},
      {"http://user:secret@proxy:3128", "proxy", 3128, true, "user", "secret"},
      {"http://us%40er:p%3Ass@proxy:3128", "proxy", 3128, true, "us@er", "p:ss"},
      {"http://a:b@c@proxy:1", "proxy", 1, true, "a", "b@c"},
      {"http://user@proxy", "proxy", 1080, true, "user", ""},
  };
  for (const auto& row : rows) {
    const TProxy p = ParseProxyUrl(row.Url);
    EXPECT_EQ(p.Host, row.Host) << row.Url;
    EXPECT_EQ(p.Port, row.Port) << row.Url;
    EXPECT_EQ(p.HasCredentials, row.Credentials) << row.Url;
    EXPECT_EQ(p.User, row.User) << row.Url;
    EXPECT_EQ(p.Password, row.Password) << row.Url;
  }
  EXPECT_EQ(ParseProxyUrl("http://[::1]:8080").HostPort(), "[::1]:8080");
}

TEST(ProxyUrl, RefusesWhatIsNoHttpProxyAndNeverQuotesThePassword) {
  struct {
    const char* Url;
    const char* Why;
  } rows[] = {
      {"", "empty"},
      {"https://proxy:443", "only http:// proxies"},
      {"socks5://proxy:1080", "only http:// proxies"},
      {"http://proxy:0", "port"},
      {"http://proxy:65536", "port"},
      {"http://proxy:31x", "port"},
      {"http://proxy/path", "no path"},
      {"http://", "host is missing"},
      {"http://user:pw@", "host is missing"},
      {"http://::1:80", "brackets"},
      {"http://[::1", "closing ]"},
      {"http://[x]:80", "not an IPv6 address"},
      {"http://pro xy:80", "host may hold only"},
      {"http://user:pa%zzss@proxy", "password has a %"},
      {"http://u%1:pass@proxy", "user name has a %"},
  };
  for (const auto& row : rows) {
    try {
      ParseProxyUrl(row.Url);
      ADD_FAILURE() << "accepted " << row.Url;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(row.Why), std::string::npos) << row.Url << ": " << message;
      EXPECT_EQ(message.find("pa%zzss"), std::string::npos) << message;
    }
  }
}

TEST(ProxyUrl, AuthorizationIsBasic) {
  EXPECT_EQ(ParseProxyUrl("http://proxy").Authorization(), "");
  // RFC 7617's example.
  EXPECT_EQ(ParseProxyUrl("http://Aladdin:open%20sesame@proxy").Authorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(ParseProxyUrl("http://a@proxy").Authorization(), "Basic YTo=");
  EXPECT_EQ(ParseProxyUrl("http://ab:@proxy").Authorization(), "Basic YWI6");
}

TEST(NoProxy, Covers) {
  struct {
    const char* List;
    const char* Host;
    bool Covered;
  } rows[] = {
      {"", "gw.example.com", false},
      {"*", "gw.example.com", true},
      {"other, *", "gw.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "gw.example.com", true},
      {".example.com", "gw.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "gwexample.com", false},
      {"EXAMPLE.com.", "gw.Example.COM.", true},
      {"a.test,example.com b.test", "gw.example.com", true},
      {"a.test , b.test", "b.test", true},
      {"example.com", "example.org", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/33", "192.168.1.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"0:0::1", "::1", true},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"[2001:db8::]/32", "2001:db9::5", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"1.2.3.4", "host.test", false},
      {"host.test/8", "host.test", false},
      {"...", "example.com", false},
  };
  for (const auto& row : rows) EXPECT_EQ(NoProxyCovers(row.List, row.Host), row.Covered) << row.List << " / " << row.Host;
}

// The environment of one case, as getenv sees it.
struct TEnv {
  std::map<std::string, std::string> Vars;
  TGetEnv Get() const {
    return [this](const char* name) -> const char* {
      const auto it = Vars.find(name);
      return it == Vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(ChooseProxy, OptionsThenSettingsThenTheEnvironment) {
  const auto endpoint = [](bool secure, const char* host, int port) {
    TEndpoint e;
    e.Secure = secure;
    e.Host = host;
    e.Port = port;
    return e;
  };
  const TEndpoint http = endpoint(false, "gw.example.com", 80);
  const TEndpoint https = endpoint(true, "gw.example.com", 443);
  const TEndpoint loopback = endpoint(false, "127.0.0.1", 8080);
  const TEndpoint localhost = endpoint(true, "localhost", 8443);
  const TEndpoint v6loopback = endpoint(false, "::1", 8080);
  struct {
    const char* Name;
    const TEndpoint& Gateway;
    std::optional<std::string> Proxy;  // --proxy or the setting
    std::optional<std::string> NoProxy;
    std::map<std::string, std::string> Vars;
    const char* Url;
    const char* Source;
  } rows[] = {
      {"nothing set", https, {}, {}, {}, "", ""},
      {"option", https, "http://p:1", {}, {{"https_proxy", "http://e:1"}}, "http://p:1", "--proxy"},
      {"empty option goes direct", https, "", {}, {{"https_proxy", "http://e:1"}}, "", ""},
      {"https_proxy", https, {}, {}, {{"https_proxy", "http://e:1"}, {"HTTPS_PROXY", "http://E:1"}}, "http://e:1", "https_proxy"},
      {"HTTPS_PROXY", https, {}, {}, {{"HTTPS_PROXY", "http://E:1"}, {"all_proxy", "http://a:1"}}, "http://E:1", "HTTPS_PROXY"},
      {"empty https_proxy is unset", https, {}, {}, {{"https_proxy", ""}, {"HTTPS_PROXY", "http://E:1"}}, "http://E:1", "HTTPS_PROXY"},
      {"all_proxy for https", https, {}, {}, {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://A:1"}}, "http://a:1", "all_proxy"},
      {"ALL_PROXY for http", http, {}, {}, {{"ALL_PROXY", "http://A:1"}}, "http://A:1", "ALL_PROXY"},
      {"http_proxy not for https", https, {}, {}, {{"http_proxy", "http://h:1"}}, "", ""},
      {"http_proxy", http, {}, {}, {{"http_proxy", "http://h:1"}, {"https_proxy", "http://e:1"}}, "http://h:1", "http_proxy"},
      {"HTTP_PROXY is never read", http, {}, {}, {{"HTTP_PROXY", "http://evil:1"}}, "", ""},
      {"HTTP_PROXY never read, all_proxy is", http, {}, {}, {{"HTTP_PROXY", "http://evil:1"}, {"all_proxy", "http://a:1"}}, "http://a:1", "all_proxy"},
      {"no_proxy", https, {}, {}, {{"https_proxy", "http://e:1"}, {"no_proxy", "example.com"}}, "", ""},
      {"NO_PROXY", https, {}, {}, {{"https_proxy", "http://e:1"}, {"NO_PROXY", ".example.com"}}, "", ""},
      {"no_proxy before NO_PROXY", https, {}, {}, {{"https_proxy", "http://e:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}, "http://e:1", "https_proxy"},
      {"no_proxy covers the option too", https, "http://p:1", {}, {{"no_proxy", "*"}}, "", ""},
      {"--noproxy over no_proxy", https, {}, "other.test", {{"https_proxy", "http://e:1"}, {"no_proxy", "*"}}, "http://e:1", "https_proxy"},
      {"--noproxy", https, "http://p:1", "gw.example.com", {}, "", ""},
      {"--noproxy empty list", https, "http://p:1", "", {{"no_proxy", "*"}}, "http://p:1", "--proxy"},
      {"loopback never through the environment", loopback, {}, {}, {{"http_proxy", "http://h:1"}}, "", ""},
      {"localhost never through the environment", localhost, {}, {}, {{"https_proxy", "http://e:1"}}, "", ""},
      {"::1 never through the environment", v6loopback, {}, {}, {{"all_proxy", "http://a:1"}}, "", ""},
      {"loopback through the option", loopback, "http://p:1", {}, {}, "http://p:1", "--proxy"},
  };
  for (const auto& row : rows) {
    const TEnv env{row.Vars};
    const TProxyChoice choice = ChooseProxy(row.Gateway, row.Proxy, "--proxy", row.NoProxy, env.Get());
    EXPECT_EQ(choice.Url, row.Url) << row.Name;
    EXPECT_EQ(choice.Source, row.Source) << row.Name;
  }
}

TEST(ForwardedHead, AbsoluteTargetAndTheProxysCredentialsLast) {
  TIdHTTPRequest request;
  request.ContentType = "application/x-www-form-urlencoded";
  request.Connection = "keep-alive";
  request.ContentLength = 3;
  TEndpoint endpoint;
  endpoint.Host = "::1";
  endpoint.Port = 8080;
  endpoint.Directory = "/sdk/";
  endpoint.Document = "send";
  const TForwarding forwarding{"Basic YTo="};
  EXPECT_EQ(BuildRequestHead(request, endpoint, "a=1", &forwarding),
            "POST http://[::1]:8080/sdk/send HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n"
            "Host: [::1]:8080\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "Cookie: a=1\r\n"
            "Proxy-Authorization: Basic YTo=\r\n"
            "\r\n");
  endpoint.Port = 80;
  const TForwarding none{""};
  EXPECT_EQ(BuildRequestHead(request, endpoint, "", &none).substr(0, 40), "POST http://[::1]/sdk/send HTTP/1.0\r\nCon");
}

}  // namespace
}  // namespace tarvik
