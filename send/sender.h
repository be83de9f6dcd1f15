// SPDX-License-Identifier: Apache-2.0
// One send, put together in one place for the window, the single send and
// every batch worker: the field lines built from the inputs, the client set
// up from the configuration, the post, and what came of it.
//
//   TSender sender(config);                    // config: send/config.h
//   TSendOutcome outcome = sender.Send(std::move(input));
//   switch (outcome.Result) {
//     case TSendResult::Sent:      show(outcome.Text()); break;   // "错误代码：..."
//     case TSendResult::Rejected:  show(outcome.Text()); break;   // not the success reply
//     case TSendResult::NotSent:   report(outcome.Message); break; // try again safely
//     case TSendResult::Uncertain: report(outcome.Message); break; // the gateway may have it
//   }
//
// A batch makes the account's lines once (TAccountLines: the digest line in
// locked memory) and gives them to each worker's sender with each record;
// each worker has a sender (and so a client) of its own, and all share one
// cookie store through TSenderHooks::SharedCookies.
//
// Secrets: the password is wiped as soon as its digest line is made; each
// request's copy of the digest line is wiped once its body has been
// written (the client's wiping PostForm), before the wait for the reply,
// together with the stack the encoding and sending used (WipeStack).  The
// reply body is no secret.
//
// Threads: a sender is used by one thread at a time (its client is); the
// account's lines may be read by several senders at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_memory.h"
#include "gateway/form.h"
#include "gateway/idhttp.h"
#include "gateway/tcp_connection.h"
#include "send/config.h"
#include "send/send_core.h"

namespace tarvik {

// The account's two lines, made once: "accName=" with the trimmed name in
// the code page, and "accPwd=" with the upper-case hex MD5 digest of the
// password's code-page bytes, kept as a TLockedSecret (locked in memory,
// left out of core dumps).  The password's code-page bytes and the
// digest's other forms are wiped as the line is made; the caller wipes the
// password it gave.  Forget() (or the destructor) wipes the digest line.
class TAccountLines {
 public:
  TAccountLines(std::string_view userName, std::string_view password, const TCodePage& codePage);
  TAccountLines(const TAccountLines&) = delete;
  TAccountLines& operator=(const TAccountLines&) = delete;

  const std::string& NameLine() const { return name_; }
  // Empty once forgotten.
  std::string_view PasswordLine() const { return password_.View(); }
  bool PasswordLineLocked() const { return password_.Locked(); }
  void Forget() { password_.Wipe(); }

 private:
  std::string name_;
  TLockedSecret password_;
};

// The five lines of one request, in their order: the account's name line,
// a copy of its digest line, "content=" with the trimmed message as UTF-8
// (line breaks as CR LF; malformed UTF-8 as U+FFFD, unless messageIsUtf8
// says it was checked, when the message's buffer becomes the line), the
// recipients' line in the code page, the constant line.  The one function
// that puts a field list together; the lines are built in place, so that
// no copy of the digest line is left behind in freed memory.
TFieldList FieldLines(const TAccountLines& account, std::string_view tel, std::string message,
                      bool messageIsUtf8, const TCodePage& codePage);

enum class TSendResult {
  Sent,       // the gateway replied (with the success reply, when one is set)
  Rejected,   // the gateway replied with something else than the success reply
  NotSent,    // no request byte went out: trying again cannot send twice
  Uncertain,  // the exchange failed after request bytes went out: the gateway may have it
};

struct TSendOutcome {
  TSendResult Result = TSendResult::NotSent;
  std::string Body;     // Sent, Rejected: the reply body as received
  std::string Message;  // NotSent, Uncertain: the failure's message, as the user sees it
  // The message may hold text of the gateway's (a status line) or of
  // unknown origin: escape it before a terminal shows it.
  bool MessageQuotesGateway = false;
  // NotSent, Uncertain: where it failed, for a message that names it: the
  // gateway's "host:port", or "proxy host:port" (with the variable it came
  // from) when the failure was the proxy's.
  std::string Where;
  // Which time limit ran out, when one did.
  std::optional<TTimeLimit> LimitRanOut;
  // NotSent: a later try may pass (WorthRetrying).
  bool MayPassLater = false;
  // How many tries were made (more than one with retries).
  int Tries = 1;

  bool Replied() const { return Result == TSendResult::Sent || Result == TSendResult::Rejected; }
  // What to show: the reply line ("错误代码：" and the decoded reply) when
  // the gateway replied, else the failure's message.
  std::string Text() const;
};

// What a reply means: Rejected when `successReply` is set and the reply's
// trimmed text differs from it (trimmed), else Sent.
TSendResult ReplyResult(std::string_view body, const std::optional<std::string>& successReply);

// What a failed exchange means: the one place that decides.  An
// EIdException by its RequestWritten(); an EUsageError (an input that
// cannot go out) is NotSent; anything else (std::bad_alloc, say) cannot
// tell and counts as Uncertain, the answer that never leads to a second
// delivery.
TSendOutcome FailureOutcome(const std::exception& failure);

// A failed try that is about to be tried again: the failure, the number of
// the try to come (2 for the first retry) and the wait before it, seconds.
// An exception from it ends the send as it was thrown.
using TBeforeRetry = std::function<void(const TSendOutcome& failed, int nextTry, double delay)>;

// What a sender's client shares with others or reports to its owner.
struct TSenderHooks {
  // One cookie store for several senders (a batch's workers).
  std::shared_ptr<TSharedCookieStore> SharedCookies;
  // Cancel() ends a running Send with an ECancelled outcome (NotSent or
  // Uncertain).
  std::shared_ptr<TCancelToken> CancelToken;
  // See TIdHTTP::OnTrace and OnTlsInfo.  The bytes sent hold the digest:
  // mask them at once (MaskTrace), do not keep them.
  std::function<void(TTraceDirection, std::string_view)> OnTrace;
  std::function<void(std::string_view)> OnTlsInfo;
  // Close the connection and reset the request settings after a failure
  // too, not only after a reply (a batch; the window leaves both as the
  // failure left them).
  bool CloseAfterFailure = false;
};

class TSender {
 public:
  // A sender with a client of its own, or one that sets up and uses
  // `client` (the window's, which the window owns).  The client gets the
  // configuration's time limits, reply limit and CA file, and the hooks.
  explicit TSender(const TSendConfig& config, TSenderHooks hooks = {});
  TSender(TIdHTTP& client, const TSendConfig& config, TSenderHooks hooks = {});
  ~TSender();
  TSender(const TSender&) = delete;
  TSender& operator=(const TSender&) = delete;

  // Sends one message for the account in `input`: the account's lines are
  // made here (the password wiped at once, the message's buffer taken), on
  // the caller's thread.  The recipients and the message must not be empty
  // after trimming (the caller says "nothing sent" its own way).
  // input.MessageIsUtf8: see FieldLines.  Throws ECodePageLacks (an
  // EUsageError) when the account name, the password or the recipients
  // hold a character the code page lacks: nothing is sent.
  //
  // With the configuration's retries, a try that failed with nothing sent
  // in a way that may pass (TSendOutcome::MayPassLater) is made again after
  // the policy's wait (gateway/retry.h), told to `beforeRetry` first; the
  // cancel token ends a wait at once.  Until the last try the message is
  // kept, each try's field lines made anew from it.
  TSendOutcome Send(TSendInput&& input, const TBeforeRetry& beforeRetry = {});
  // Sends one message for an account whose lines were made before (a
  // batch).  beforeRequest, when given, runs once the connection stands,
  // just before the first request byte of each try; an exception from it
  // leaves Send as it was thrown, with nothing written.
  TSendOutcome Send(const TAccountLines& account, std::string_view tel, std::string message,
                    bool messageIsUtf8, const std::function<void()>& beforeRequest = {},
                    const TBeforeRetry& beforeRetry = {});

  const TSendConfig& Config() const { return config_; }
  // "http[s]://host[:port]/sdk/send", made from the configuration once.
  const std::string& Endpoint() const { return endpoint_; }
  TIdHTTP& Client() { return http_; }

 private:
  TSender(std::unique_ptr<TIdHTTP> own, TIdHTTP* client, const TSendConfig& config, TSenderHooks hooks);
  TSendOutcome Post(TFieldList&& fields, const std::function<void()>& beforeRequest);
  // The tries of one message, as Send describes them.
  // rethrowUsage: an EUsageError from the field lines leaves as thrown.
  TSendOutcome Tries(const TAccountLines& account, std::string_view tel, std::string message, bool messageIsUtf8,
                     const std::function<void()>& beforeRequest, const TBeforeRetry& beforeRetry,
                     bool rethrowUsage);
  // Waits `seconds`; false when the cancel token ended the wait.
  bool Wait(double seconds) const;
  // "host:port" of the gateway, or "proxy host:port" when the client's last
  // failure was the proxy's.
  std::string FailurePlace() const;

  std::unique_ptr<TIdHTTP> own_;
  TIdHTTP& http_;
  TSendConfig config_;
  std::string endpoint_;
  bool closeAfterFailure_ = false;
};

}  // namespace tarvik
