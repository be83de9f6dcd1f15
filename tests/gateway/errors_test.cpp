// SPDX-License-Identifier: Apache-2.0
#include "gateway/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>

namespace tarvik {
namespace {

TEST(SocketError, MessageAndText) {
  EXPECT_STREQ(ESocketError(10061, ESocketError::TPhase::Connect).what(), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_STREQ(ESocketError(11001, ESocketError::TPhase::Resolve).what(), "Socket Error # 11001\r\nHost not found.");
  EXPECT_STREQ(ESocketError(12345, ESocketError::TPhase::Send).what(), "Socket Error # 12345\r\n");
  EXPECT_EQ(SocketErrorText(10035), "Operation would block. ");
  EXPECT_EQ(SocketErrorText(10066), "Directory not empty");
  EXPECT_EQ(SocketErrorText(10054), "Connection reset by peer.");
  EXPECT_EQ(SocketErrorText(10000), "");
  EXPECT_EQ(SocketErrorText(11002), "");
}

// The thrower's view, before the client sets the exact answer.
TEST(SocketError, PhaseTellsWhetherAnythingWasSent) {
  using P = ESocketError::TPhase;
  EXPECT_FALSE(ESocketError(11001, P::Resolve).RequestWritten());
  EXPECT_FALSE(ESocketError(10061, P::Connect).RequestWritten());
  EXPECT_TRUE(ESocketError(10054, P::Send).RequestWritten());
  EXPECT_TRUE(ESocketError(10054, P::Receive).RequestWritten());
}

TEST(SocketError, ErrnoMapping) {
  const struct {
    int Errno;
    int Number;
  } rows[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},  {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {ECONNABORTED, 10053}, {EPIPE, 10053},    {EADDRINUSE, 10048},
      {EACCES, 10013},       {EINTR, 10004},        {EAGAIN, 10035},   {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},  {EMFILE, 10024},       {ENOTCONN, 10057}, {ENOTEMPTY, 10066},
      {ENODATA, 20000 + ENODATA},
  };
  for (const auto& row : rows) EXPECT_EQ(SocketErrorNumberFromErrno(row.Errno), row.Number) << row.Errno;
}

TEST(SocketError, ResolverMapping) {
  for (int rc : {EAI_NONAME, EAI_NODATA, EAI_FAIL, EAI_AGAIN}) EXPECT_EQ(SocketErrorNumberFromResolver(rc), 11001) << rc;
  errno = ECONNREFUSED;
  EXPECT_EQ(SocketErrorNumberFromResolver(EAI_SYSTEM), 10061);
}

TEST(Failures, FixedMessages) {
  EXPECT_STREQ(EConnClosedGracefully().what(), "Connection Closed Gracefully.");
  EXPECT_STREQ(EReadTimeout().what(), "Read Timeout");
  EXPECT_STREQ(EMaxLineLengthExceeded().what(), "Max line length exceeded.");
  EXPECT_STREQ(EUndefinedSituation().what(), "Undefined situation");
  EXPECT_STREQ(EReplyTooLarge().what(), "Reply too large");
  const EHttpProtocolError e("HTTP/1.1 404 Not Found", 404, "gone");
  EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(e.ErrorCode(), 404);
  EXPECT_EQ(e.ErrorMessage(), "gone");
}

}  // namespace
}  // namespace tarvik
