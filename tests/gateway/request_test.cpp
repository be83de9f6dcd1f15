// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "gateway/endpoint.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/request_writer.h"

namespace tarvik {
namespace {

// Follows a URL, without a gateway, up to the bytes of a form post's head. A table of URLs goes
// through ParseEndpoint, and the parts, the request target and the Host value are compared. The
// head tests then apply the form settings and the connection setting to a TIdHTTPRequest and hand
// it with the parsed endpoint to BuildRequestHead. That request object keeps its changed settings
// from one post to the next, so one test reuses it on purpose. The last test calls
// TIdHTTP::PostForm and checks how far a URL with an unsupported scheme gets.
struct TEndpointCase {
  const char* Name;
  const char* Url;
  const char* Host;
  int Port;
  const char* Directory;
  const char* Document;
  const char* Target;
  const char* HostHeader;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const TEndpointCase& c, std::ostream* os) { *os << c.Name; }

class EndpointSplit : public testing::TestWithParam<TEndpointCase> {};

TEST_P(EndpointSplit, Parts) {
  const TEndpointCase& c = GetParam();
  const TEndpoint ep = ParseEndpoint(c.Url);
  EXPECT_EQ(ep.Host, c.Host);
  EXPECT_EQ(ep.Port, c.Port);
  EXPECT_EQ(ep.Directory, c.Directory);
  EXPECT_EQ(ep.Document, c.Document);
  // The target is more than directory plus document: for "/sdk/send?a=1&b=2" the document is just
  // "send", while the target keeps the query.
  EXPECT_EQ(ep.Target(), c.Target);
  EXPECT_EQ(ep.HostHeader(), c.HostHeader);
}

// The lambda at the end turns Name into part of the test's name, so each Name must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointSplit,
    testing::Values(
        TEndpointCase{"send_endpoint", "http://gw.example.com/sdk/send", "gw.example.com", 80, "/sdk/", "send",
                      "/sdk/send", "gw.example.com"},
        TEndpointCase{"port_80_written", "http://gw.example.com:80/sdk/send", "gw.example.com", 80, "/sdk/", "send",
                      "/sdk/send", "gw.example.com"},
        TEndpointCase{"other_port", "http://127.0.0.1:8080/sdk/send", "127.0.0.1", 8080, "/sdk/", "send",
                      "/sdk/send", "127.0.0.1:8080"},
        TEndpointCase{"query_follows_document", "http://h/sdk/send?a=1&b=2", "h", 80, "/sdk/", "send",
                      "/sdk/send?a=1&b=2", "h"},
        TEndpointCase{"scheme_any_case_no_path", "HTTP://h:81", "h", 81, "/", "", "/", "h:81"},
        TEndpointCase{"fragment_dropped", "http://h/a/b#frag", "h", 80, "/a/", "b", "/a/b", "h"},
        TEndpointCase{"no_scheme_is_http", "h:8000/sdk/send", "h", 8000, "/sdk/", "send", "/sdk/send", "h:8000"},
        // https: port 443 by default, and left out of the Host header; 80 is
        // then an ordinary port.
        TEndpointCase{"https_default_port", "https://gw.example.com/sdk/send", "gw.example.com", 443, "/sdk/",
                      "send", "/sdk/send", "gw.example.com"},
        TEndpointCase{"https_443_written", "HTTPS://gw:443/sdk/send", "gw", 443, "/sdk/", "send", "/sdk/send", "gw"},
        TEndpointCase{"https_port_80", "https://gw:80/sdk/send", "gw", 80, "/sdk/", "send", "/sdk/send", "gw:80"},
        TEndpointCase{"http_port_443", "http://gw:443/sdk/send", "gw", 443, "/sdk/", "send", "/sdk/send", "gw:443"},
        // An IPv6 address: its brackets out of the host, back in the header.
        TEndpointCase{"ipv6_with_port", "http://[::1]:8080/sdk/send", "::1", 8080, "/sdk/", "send", "/sdk/send",
                      "[::1]:8080"},
        TEndpointCase{"ipv6_https_default_port", "https://[2001:db8::1]/sdk/send", "2001:db8::1", 443, "/sdk/",
                      "send", "/sdk/send", "[2001:db8::1]"}),
    [](const testing::TestParamInfo<TEndpointCase>& info) { return std::string(info.param.Name); });

// Each URL fails for one reason: a scheme other than http or https, port 0 under either scheme,
// 65536 as the first number past the 16-bit range, and a letter "o" among the digits of a port.
TEST(EndpointSplit, RejectsWhatCannotBeSent) {
  for (const char* url : {"ftp://h/x", "http://h:0/x", "http://h:65536/x", "http://h:8o/x", "https://h:0/x"}) {
    EXPECT_THROW(ParseEndpoint(url), EIdException) << url;
  }
}

// Compared as a whole string, so the order of the lines and every CRLF count. The length 75 and
// the host must agree with the arguments the tests pass to HeadOfPost. There is no Cookie line
// because the cookie argument defaults to empty.
const std::string kFirstHead =
    "POST /sdk/send HTTP/1.0\r\n"
    "Connection: keep-alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 75\r\n"
    "Host: gw.example.com\r\n"
    "Accept: text/html, */*\r\n"
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
    "\r\n";

// Changes the caller's request in place, so a second call starts from the settings the first one
// left behind.
std::string HeadOfPost(TIdHTTPRequest& request, std::size_t bodyLength, std::string_view url,
                       std::string_view cookie = {}) {
  ApplyFormPostSettings(request, bodyLength);
  ApplyConnectionSetting(request);
  return BuildRequestHead(request, ParseEndpoint(url), cookie);
}

TEST(RequestHead, FirstAndLaterRequestsCarryTheSameLines) {
  TIdHTTPRequest request;
  EXPECT_EQ(HeadOfPost(request, 75, "http://gw.example.com/sdk/send"), kFirstHead);
  // A later post without ResetRequest starts from the changed settings...
  EXPECT_EQ(HeadOfPost(request, 75, "http://gw.example.com/sdk/send"), kFirstHead);
  // ...and one after ResetRequest from the start values: same bytes.
  request.Reset();
  EXPECT_EQ(request.ContentType, "text/html");
  EXPECT_EQ(request.Connection, "");
  // The start value is -1 and not 0, because 0 is a real length: a post with an empty body still
  // sends "Content-Length: 0".
  EXPECT_EQ(request.ContentLength, -1);
  EXPECT_EQ(HeadOfPost(request, 75, "http://gw.example.com/sdk/send"), kFirstHead);
}

TEST(RequestHead, PortCookieAndEmptyBody) {
  TIdHTTPRequest request;
  EXPECT_EQ(HeadOfPost(request, 0, "http://gw.example.com:8080/sdk/send", "a=1; b=2"),
            "POST /sdk/send HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 0\r\n"
            "Host: gw.example.com:8080\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "Cookie: a=1; b=2\r\n"
            "\r\n");
}

// A content type of "text/html" in any letter case, or an empty one, gives way to the form type,
// and an empty connection setting becomes keep-alive. Other values, here "text/plain" and "close",
// are the caller's choice and must survive. The length is overwritten in every row.
TEST(RequestHead, SettingsThePostChangesAndTheOnesItLeaves) {
  struct {
    const char* ContentType;
    const char* Connection;
    const char* WantType;
    const char* WantConnection;
  } rows[] = {
      {"text/html", "", "application/x-www-form-urlencoded", "keep-alive"},
      {"TEXT/HTML", "", "application/x-www-form-urlencoded", "keep-alive"},
      {"", "", "application/x-www-form-urlencoded", "keep-alive"},
      {"text/plain", "close", "text/plain", "close"},
  };
  for (const auto& row : rows) {
    TIdHTTPRequest request;
    request.ContentType = row.ContentType;
    request.Connection = row.Connection;
    ApplyFormPostSettings(request, 12);
    ApplyConnectionSetting(request);
    EXPECT_EQ(request.ContentType, row.WantType) << row.ContentType;
    EXPECT_EQ(request.Connection, row.WantConnection) << row.ContentType;
    EXPECT_EQ(request.ContentLength, 12);
  }
  // Empty settings are left out of the head altogether.
  TIdHTTPRequest request;
  request.Accept.clear();
  request.UserAgent.clear();
  const std::string head = HeadOfPost(request, 3, "http://h/x");
  EXPECT_EQ(head.find("Accept"), std::string::npos);
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
}

TEST(PostForm, UnknownSchemeFailsBeforeAnyConnection) {
  TIdHTTP http;
  std::string traced;
  // The direction is ignored, so a single byte traced either way would make the final comparison
  // with the empty string fail.
  http.OnTrace = [&traced](TTraceDirection, std::string_view bytes) { traced += bytes; };
  EXPECT_THROW(http.PostForm("ftp://127.0.0.1:1/sdk/send", {"a=1"}), EIdException);
  EXPECT_FALSE(http.Connected());
  EXPECT_EQ(traced, "");
  // The form settings were applied before the endpoint was read; the
  // connection setting only after it.
  EXPECT_EQ(http.Request.ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(http.Request.Connection, "");
}

}  // namespace
}  // namespace tarvik
