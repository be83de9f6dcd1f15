// SPDX-License-Identifier: Apache-2.0
// Cancel and the time limits of an exchange, against gateways that never
// answer: a full accept queue (the SYN goes unanswered), a connection that
// is never accepted (writes fill up, reads wait), a reply that stalls, and
// a resolver that takes its time.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <netdb.h>
#include <thread>

#include "gateway/cancel.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/tcp_connection.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/pending_listener.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TFakeGateway;
using fixture::TPendingListener;
using fixture::TScript;
using TClock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "Socket Error # 10060\r\nConnection timed out.";
constexpr const char* kCancelledUnsent = "Send cancelled: nothing was sent";
constexpr const char* kCancelledSent = "Send cancelled: the gateway may already have the message";

// A request too large for the loopback buffers of a peer that never reads.
TFieldList HugeFields() { return {"content=" + std::string(16 << 20, 'x')}; }

// A lookup that takes two seconds and then fails.
int SlowResolver(const char*, const char*, const addrinfo*, addrinfo**) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return EAI_NONAME;
}

struct TSlowResolver {
  TSlowResolver() { testing::SetResolver(SlowResolver); }
  ~TSlowResolver() { testing::SetResolver(nullptr); }
};

struct TLimitCase {
  const char* Name;
  enum { FullQueue, NeverAccepted, Script } Peer;
  TScript Reply;  // for Script
  double ConnectTimeout, MaxTime;
  bool Huge;  // a request the peer's buffers cannot take
  const char* Message;
  bool Written;
};

class Limits : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(Limits, RunOutWithTheirMessage) {
  const TLimitCase& c = GetParam();
  const fixture::TLimitPeer peer = c.Peer == TLimitCase::Script
                                      ? fixture::TLimitPeer(c.Reply)
                                      : fixture::TLimitPeer(c.Peer == TLimitCase::FullQueue
                                                                ? TPendingListener::TQueue::Full
                                                                : TPendingListener::TQueue::Open);
  const std::string url = peer.Url();
  TIdHTTP http;
  http.ConnectTimeout = c.ConnectTimeout;
  http.MaxTime = c.MaxTime;
  const TClock::time_point start = TClock::now();
  bool written = false;
  EXPECT_EQ(Post(http, url, c.Huge ? HugeFields() : kSendFields, &written), TOutcome::Fail(c.Message));
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(2)) << "the limit did not end the wait";
  EXPECT_EQ(written, c.Written);
  EXPECT_FALSE(http.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, Limits,
    ::testing::Values(
        TLimitCase{"ConnectTimeoutOnUnansweredSyn", TLimitCase::FullQueue, {}, 0.2, 0, false, kTimedOut, false},
        TLimitCase{"MaxTimeOnUnansweredSyn", TLimitCase::FullQueue, {}, 0, 0.2, false, kTimedOut, false},
        TLimitCase{"MaxTimeOnSilentGateway", TLimitCase::NeverAccepted, {}, 0, 0.2, false, kReadTimeout, true},
        TLimitCase{"MaxTimeOnGatewayThatNeverReads", TLimitCase::NeverAccepted, {}, 0, 0.3, true, kReadTimeout, true},
        TLimitCase{"MaxTimeOnStalledHeader", TLimitCase::Script,
                   TScript().Send("HTTP/1.0 200 OK\r\nContent-").KeepOpen(5000), 0, 0.2, false, kReadTimeout, true},
        TLimitCase{"MaxTimeOnStalledBody", TLimitCase::Script,
                   TScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123").KeepOpen(5000), 0, 0.2,
                   false, kReadTimeout, true},
        // A reply that keeps coming, a byte at a time, is bounded as a whole.
        TLimitCase{"MaxTimeOnTricklingBody", TLimitCase::Script,
                   TScript::ReplyInPieces("HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'x'), 1, 20), 0, 0.3,
                   false, kReadTimeout, true},
        // A failed reply's own 2000 ms limit per wait gives way to a shorter MaxTime.
        TLimitCase{"MaxTimeOnStalledFailedBody", TLimitCase::Script,
                   TScript().Send("HTTP/1.0 500 Oops\r\nContent-Length: 10\r\n\r\n01").KeepOpen(5000), 0, 0.2,
                   false, kReadTimeout, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// ConnectTimeout bounds getting connected, not the wait for the reply.
TEST(LimitsLoopback, ConnectTimeoutLeavesTheReplyUnbounded) {
  TFakeGateway gw(TScript().Sleep(400).Send(TFakeGateway::kDefaultReply));
  TIdHTTP http;
  http.ConnectTimeout = 0.1;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
}

// With a token or limits set, a host name is looked up on a thread of its
// own; a real lookup through it works as before, and the limits leave a
// prompt exchange alone.
TEST(LimitsLoopback, WatchedExchangeSucceedsThroughTheLookupThread) {
  TFakeGateway gw;
  TIdHTTP http;
  http.CancelToken = std::make_shared<TCancelToken>();
  http.ConnectTimeout = 5;
  http.MaxTime = 5;
  EXPECT_EQ(Post(http, "http://localhost:" + std::to_string(gw.Port()) + "/sdk/send"), TOutcome::Body("OK"));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(gw.Requests().size(), 2u);
  EXPECT_EQ(gw.Requests()[1], ExpectedRequest(gw.HostPort(), kSendBody));
}

TEST(LimitsLoopback, TimeLimitEndsASlowLookup) {
  TSlowResolver slow;
  TIdHTTP http;
  http.ConnectTimeout = 0.2;
  const TClock::time_point start = TClock::now();
  EXPECT_EQ(Post(http, "http://gateway.test/sdk/send"), TOutcome::Fail(kTimedOut));
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(1));
}

// Cancel from another thread while the exchange waits at each stage.
struct TCancelCase {
  const char* Name;
  enum { Lookup, Connect, Read, Write } Stage;
  const char* Message;
};

class Cancel : public ::testing::TestWithParam<TCancelCase> {};

TEST_P(Cancel, EndsTheWaitAndSaysWhetherTheRequestWentOut) {
  const TCancelCase& c = GetParam();
  std::optional<TSlowResolver> slow;
  std::optional<TPendingListener> listener;
  std::optional<TFakeGateway> gw;
  std::string url;
  switch (c.Stage) {
    case TCancelCase::Lookup:
      slow.emplace();
      url = "http://gateway.test/sdk/send";
      break;
    case TCancelCase::Connect:
      listener.emplace(TPendingListener::TQueue::Full);
      url = listener->Url();
      break;
    case TCancelCase::Write:  // a gateway that reads nothing
      gw.emplace(TScript().SkipRequest().Sleep(5000));
      url = gw->Url();
      break;
    case TCancelCase::Read:  // one that reads the request and says nothing
      gw.emplace(TScript().KeepOpen(5000));
      url = gw->Url();
      break;
  }
  TIdHTTP http;
  http.CancelToken = std::make_shared<TCancelToken>();
  // Cancels once the exchange waits at its stage: for the gateway's stages
  // when the first bytes of the request have gone out (on a busy machine the
  // accepted connection alone does not say that the client has written), for
  // the others after a moment.
  std::atomic<bool> writing{false};
  http.OnTrace = [&writing](TTraceDirection direction, std::string_view) {
    if (direction == TTraceDirection::Sent) writing = true;
  };
  std::atomic<TClock::rep> cancelledAt{0};
  std::thread canceller([token = http.CancelToken, &gw, &writing, &cancelledAt] {
    if (gw) {
      gw->WaitForConnections(1, std::chrono::seconds(10));
      for (int i = 0; i < 1000 && !writing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancelledAt = TClock::now().time_since_epoch().count();
    token->Cancel();
  });
  const TOutcome outcome = Post(http, url, c.Stage == TCancelCase::Write ? HugeFields() : kSendFields);
  const TClock::time_point end = TClock::now();
  canceller.join();
  EXPECT_EQ(outcome, TOutcome::Fail(c.Message));
  EXPECT_LT(end - TClock::time_point(TClock::duration(cancelledAt.load())), std::chrono::seconds(1))
      << "the cancel did not end the wait";
  http.OnTrace = nullptr;
  EXPECT_FALSE(http.Connected());

  // The same client sends again once the token is lowered.
  http.CancelToken->Reset();
  TFakeGateway next;
  EXPECT_EQ(Post(http, next.Url()), TOutcome::Body("OK"));
}

INSTANTIATE_TEST_SUITE_P(Loopback, Cancel,
                         ::testing::Values(TCancelCase{"DuringLookup", TCancelCase::Lookup, kCancelledUnsent},
                                           TCancelCase{"DuringConnect", TCancelCase::Connect, kCancelledUnsent},
                                           TCancelCase{"DuringWrite", TCancelCase::Write, kCancelledSent},
                                           TCancelCase{"DuringRead", TCancelCase::Read, kCancelledSent}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(LimitsLoopback, RaisedTokenSendsNothing) {
  TFakeGateway gw;
  TIdHTTP http;
  http.CancelToken = std::make_shared<TCancelToken>();
  http.CancelToken->Cancel();
  bool written = true;
  EXPECT_EQ(Post(http, gw.Url(), kSendFields, &written), TOutcome::Fail(kCancelledUnsent));
  EXPECT_FALSE(written);
  EXPECT_EQ(gw.Connections(), 0u);
}

// A process whose exchange gave up on a lookup exits at once, with the
// lookup thread still running, and cleanly (under the sanitizers, a leak
// report would change its exit status).
TEST(LimitsLoopback, AbandonedLookupDoesNotHoldTheExit) {
  for (const char* mode : {"timeout", "cancel"}) {
    SCOPED_TRACE(mode);
    const TClock::time_point start = TClock::now();
    fixture::TChildProcess child({TARVIK_ABANDONED_LOOKUP, mode});
    ASSERT_TRUE(child.Started());
    const fixture::TChildProcess::TResult result = child.Communicate("");
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(result.Out, std::string(mode) == "timeout" ? std::string(kTimedOut) + "\n"
                                                         : std::string(kCancelledUnsent) + "\n");
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace tarvik::loopback
