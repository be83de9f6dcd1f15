// SPDX-License-Identifier: Apache-2.0
// Reaching a gateway over IPv6 and over both families: a server on ::1, a
// name with an address of each family of which one is refused or black-
// holed (a full accept queue, where the SYN goes unanswered), the order in
// which addresses are tried, the fall-back after the attempt delay, the
// family restriction, and cancel and the connect limit during the race.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/cancel.h"
#include "gateway/connector.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/tcp_connection.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/pending_listener.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TClosedPort;
using fixture::TFakeGateway;
using fixture::TFamily;
using fixture::TPendingListener;
using fixture::TScript;
using TClock = std::chrono::steady_clock;

constexpr const char* kDualName = "dual.test";
constexpr const char* kRefused = "Socket Error # 10061\r\nConnection refused.";
constexpr const char* kTimedOut = "Socket Error # 10060\r\nConnection timed out.";

// The test resolver: kDualName has the addresses of `Answer`, in that
// order; every other name is unknown.  It notes the hints it was asked
// with.  Its lists are the system resolver's own for each numeric address,
// chained, so that freeaddrinfo() frees them as it frees any.
struct TResolverState {
  std::mutex Lock;
  std::vector<std::string> Answer = {"127.0.0.1", "::1"};
  int Family = -1;
  int Flags = -1;
};
TResolverState resolverState;

int DualResolver(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  std::lock_guard lock(resolverState.Lock);
  resolverState.Family = hints->ai_family;
  resolverState.Flags = hints->ai_flags;
  if (std::strcmp(node, kDualName) != 0) return EAI_NONAME;
  addrinfo numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& address : resolverState.Answer) {
    addrinfo* one = nullptr;
    if (getaddrinfo(address.c_str(), service, &numeric, &one) != 0) continue;  // the other family
    *tail = one;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  *result = head;
  return head ? 0 : EAI_NONAME;
}

class DualStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    {
      std::lock_guard lock(resolverState.Lock);
      resolverState.Answer = {"127.0.0.1", "::1"};  // v4 first: the client puts v6 first
      resolverState.Family = resolverState.Flags = -1;
    }
    testing::SetResolver(DualResolver);
  }
  void TearDown() override { testing::SetResolver(nullptr); }
};

// What answers on one family's loopback address.
enum class TPeer { Listening, Refusing, BlackHole };

// One peer on each family, on the same port number.
class TPeers {
 public:
  TPeers(TPeer v6, TPeer v4) {
    // The port is the kernel's pick for the first; the second may find it
    // taken on its own address and then both start again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      v6_ = {};
      v4_ = {};
      try {
        port_ = 0;
        port_ = Start(v6_, v6, TFamily::V6, 0);
        Start(v4_, v4, TFamily::V4, port_);
        return;
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error("no port free on both ::1 and 127.0.0.1");
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://" + std::string(kDualName) + ":" + std::to_string(port_) + "/sdk/send"; }
  // The gateway that listens, of either family.
  const TFakeGateway& Gateway(TFamily family) const { return *(family == TFamily::V6 ? v6_ : v4_).Gateway; }

 private:
  struct THolder {
    std::unique_ptr<TFakeGateway> Gateway;
    std::unique_ptr<TClosedPort> Closed;
    std::unique_ptr<TPendingListener> Pending;
  };

  static int Start(THolder& holder, TPeer peer, TFamily family, int port) {
    switch (peer) {
      case TPeer::Listening:
        holder.Gateway = std::make_unique<TFakeGateway>(TScript::Reply(TFakeGateway::kDefaultReply), nullptr,
                                                        family, port);
        return holder.Gateway->Port();
      case TPeer::Refusing:
        holder.Closed = std::make_unique<TClosedPort>(family, port);
        return holder.Closed->Port();
      case TPeer::BlackHole:
        holder.Pending = std::make_unique<TPendingListener>(TPendingListener::TQueue::Full, family, port);
        return holder.Pending->Port();
    }
    return 0;
  }

  int port_ = 0;
  THolder v6_, v4_;
};

// The descriptors this process holds, to see that no attempt is left open.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

// Whether the count comes back to `before` within a second: a lookup
// thread and the fixture's threads let go of theirs a moment after the
// exchange ends; an attempt left open never would.
bool DescriptorsBackTo(std::size_t before) {
  const TClock::time_point end = TClock::now() + std::chrono::seconds(1);
  while (OpenDescriptors() != before) {
    if (TClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct TDualCase {
  const char* Name;
  TPeer V6, V4;
  TIpFamily Family;
  // Which family's gateway takes the request; nullopt: the send fails
  // with Message.
  std::optional<TFamily> Winner;
  const char* Message;
  // The least time the exchange can take: a fall-back waits out the
  // attempt delay first.
  std::chrono::milliseconds AtLeast;
};

void PrintTo(const TDualCase& c, std::ostream* os) { *os << c.Name; }

class DualStackCases : public DualStack, public ::testing::WithParamInterface<TDualCase> {};

// With a time limit (non-blocking attempts, polled) and without one (the
// race on its own, its winner blocking again).
TEST_P(DualStackCases, ReachTheFamilyThatAnswers) {
  const TDualCase& c = GetParam();
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "with a connect limit" : "without limits");
    const TPeers peers(c.V6, c.V4);
    TIdHTTP http;
    http.IpFamily = c.Family;
    if (limited) http.ConnectTimeout = 20;
    const std::size_t descriptorsBefore = OpenDescriptors();
    const TClock::time_point start = TClock::now();
    bool written = true;
    const TOutcome outcome = Post(http, peers.Url(), kSendFields, &written);
    EXPECT_GE(TClock::now() - start, c.AtLeast);
    http.CloseConnection();
    if (c.Winner) {
      EXPECT_EQ(outcome, TOutcome::Body("OK"));
      const TFakeGateway& gateway = peers.Gateway(*c.Winner);
      ASSERT_TRUE(gateway.WaitForFinished(1, std::chrono::seconds(5)));
      ASSERT_EQ(gateway.Requests().size(), 1u);
      EXPECT_EQ(gateway.Requests()[0],
                ExpectedRequest(std::string(kDualName) + ":" + std::to_string(peers.Port()), kSendBody));
    } else {
      EXPECT_EQ(outcome, TOutcome::Fail(c.Message));
      EXPECT_FALSE(written);
    }
    EXPECT_TRUE(DescriptorsBackTo(descriptorsBefore)) << "an attempt was left open";
  }
}

using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Loopback, DualStackCases,
    ::testing::Values(
        TDualCase{"v6_first", TPeer::Listening, TPeer::Listening, TIpFamily::Any, TFamily::V6, nullptr, milliseconds(0)},
        TDualCase{"v4_refused", TPeer::Listening, TPeer::Refusing, TIpFamily::Any, TFamily::V6, nullptr,
                  milliseconds(0)},
        TDualCase{"v6_refused", TPeer::Refusing, TPeer::Listening, TIpFamily::Any, TFamily::V4, nullptr,
                  milliseconds(0)},
        TDualCase{"v6_black_hole_falls_back_to_v4", TPeer::BlackHole, TPeer::Listening, TIpFamily::Any, TFamily::V4,
                  nullptr, kAttemptDelay},
        TDualCase{"v4_black_hole_never_waited_for", TPeer::Listening, TPeer::BlackHole, TIpFamily::Any, TFamily::V6,
                  nullptr, milliseconds(0)},
        TDualCase{"both_refused", TPeer::Refusing, TPeer::Refusing, TIpFamily::Any, std::nullopt, kRefused,
                  milliseconds(0)},
        TDualCase{"v4_only_skips_v6", TPeer::Listening, TPeer::Refusing, TIpFamily::V4, std::nullopt, kRefused,
                  milliseconds(0)},
        TDualCase{"v6_only_skips_v4", TPeer::Refusing, TPeer::Listening, TIpFamily::V6, std::nullopt, kRefused,
                  milliseconds(0)},
        TDualCase{"v4_only_through_a_v6_black_hole", TPeer::BlackHole, TPeer::Listening, TIpFamily::V4, TFamily::V4,
                  nullptr, milliseconds(0)}),
    [](const ::testing::TestParamInfo<TDualCase>& info) { return std::string(info.param.Name); });

TEST_F(DualStack, AsksForBothFamiliesWithoutTheAddressConfigFlag) {
  const TPeers peers(TPeer::Listening, TPeer::Refusing);
  for (const auto& [family, asked] : {std::pair{TIpFamily::Any, AF_UNSPEC}, std::pair{TIpFamily::V4, AF_INET},
                                      std::pair{TIpFamily::V6, AF_INET6}}) {
    TIdHTTP http;
    http.IpFamily = family;
    Post(http, peers.Url());
    std::lock_guard lock(resolverState.Lock);
    EXPECT_EQ(resolverState.Family, asked);
    EXPECT_EQ(resolverState.Flags & AI_ADDRCONFIG, 0);
  }
}

// Both black-holed: the connect limit ends the race, whichever attempt is
// running; a cancel ends it at once.
TEST_F(DualStack, TheConnectLimitAndCancelEndTheRace) {
  const TPeers peers(TPeer::BlackHole, TPeer::BlackHole);
  const std::size_t descriptorsBefore = OpenDescriptors();
  {
    TIdHTTP http;
    http.ConnectTimeout = 0.6;
    const TClock::time_point start = TClock::now();
    EXPECT_EQ(Post(http, peers.Url()), TOutcome::Fail(kTimedOut));
    EXPECT_GE(TClock::now() - start, milliseconds(600));
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(10));
  }
  {
    TIdHTTP http;
    http.CancelToken = std::make_shared<TCancelToken>();
    std::thread canceller([token = http.CancelToken] {
      std::this_thread::sleep_for(milliseconds(400));  // past the second attempt's start
      token->Cancel();
    });
    EXPECT_EQ(Post(http, peers.Url()), TOutcome::Fail("Send cancelled: nothing was sent"));
    canceller.join();
  }
  EXPECT_TRUE(DescriptorsBackTo(descriptorsBefore)) << "an attempt was left open";
}

TEST_F(DualStack, ANameWithoutAnAddressOfTheFamilyIsNotFound) {
  {
    std::lock_guard lock(resolverState.Lock);
    resolverState.Answer = {"127.0.0.1"};
  }
  TIdHTTP http;
  http.IpFamily = TIpFamily::V6;
  EXPECT_EQ(Post(http, "http://dual.test:1/sdk/send"), TOutcome::Fail("Socket Error # 11001\r\nHost not found."));
}

// An address literal never meets the resolver.
TEST(IPv6, ALiteralAddressInBracketsIsReachedAsIs) {
  if (!fixture::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TFakeGateway gateway(TScript::Reply(TFakeGateway::kDefaultReply), nullptr, TFamily::V6);
  ASSERT_EQ(gateway.HostPort(), "[::1]:" + std::to_string(gateway.Port()));
  for (const bool limited : {false, true}) {
    TIdHTTP http;
    if (limited) http.MaxTime = 20;
    EXPECT_EQ(Post(http, gateway.Url()), TOutcome::Body("OK"));
  }
  ASSERT_TRUE(gateway.WaitForFinished(2, std::chrono::seconds(5)));
  for (const std::string& request : gateway.Requests()) EXPECT_EQ(request, ExpectedRequest(gateway.HostPort(), kSendBody));
}

TEST(IPv6, ALiteralOfTheOtherFamilyIsRefusedBeforeConnecting) {
  const TClosedPort closed;
  for (const auto& [url, family] : {std::pair{closed.Url(), TIpFamily::V6},
                                    std::pair{std::string("http://[::1]:1/sdk/send"), TIpFamily::V4}}) {
    TIdHTTP http;
    http.IpFamily = family;
    bool written = true;
    EXPECT_EQ(Post(http, url, kSendFields, &written),
              TOutcome::Fail("Socket Error # 10047\r\nAddress family not supported by protocol family."));
    EXPECT_FALSE(written);
  }
}

TEST(Connector, TriesIPv6FirstThenTheFamiliesInTurn) {
  const auto list = [](std::initializer_list<const char*> texts) {
    std::vector<TSocketAddress> out;
    for (const char* t : texts) {
      TSocketAddress a;
      EXPECT_TRUE(LiteralAddress(t, 80, a)) << t;
      out.push_back(a);
    }
    return out;
  };
  const auto texts = [](const std::vector<TSocketAddress>& addresses) {
    std::vector<std::string> out;
    for (const TSocketAddress& a : addresses) out.push_back(a.Text());
    return out;
  };
  using TTexts = std::vector<std::string>;
  EXPECT_EQ(texts(InterleaveFamilies(list({"10.0.0.1", "10.0.0.2", "::2", "::3", "10.0.0.3"}))),
            (TTexts{"::2", "10.0.0.1", "::3", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(texts(InterleaveFamilies(list({"::1", "::2", "::3", "10.0.0.1"}))),
            (TTexts{"::1", "10.0.0.1", "::2", "::3"}));
  EXPECT_EQ(texts(InterleaveFamilies(list({"10.0.0.1", "10.0.0.2"}))), (TTexts{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(texts(InterleaveFamilies({})), TTexts{});
}

}  // namespace
}  // namespace tarvik::loopback
