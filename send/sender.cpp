// SPDX-License-Identifier: Apache-2.0
#include "send/sender.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/wipe.h"
#include "gateway/errors.h"
#include "gateway/retry.h"

namespace tarvik {

TAccountLines::TAccountLines(std::string_view userName, std::string_view password, const TCodePage& codePage)
    : name_(AccNameLine(userName, codePage)) {
  std::string line = AccPwdLine(password, codePage);
  password_ = TLockedSecret(line);
  Wipe(line);
  // The digest and the password's bytes passed through iconv, MD5 and the
  // C library's copy routines.
  WipeStack();
}

TFieldList FieldLines(const TAccountLines& account, std::string_view tel, std::string message,
                      bool messageIsUtf8, const TCodePage& codePage) {
  // Built in place: a braced list would copy each line, the digest line
  // too, and leave the copies in freed memory.
  TFieldList fields;
  fields.reserve(5);
  fields.push_back(account.NameLine());
  std::string& password = fields.emplace_back();
  AppendSecret(password, account.PasswordLine());  // on the heap, never in the string's own buffer
  fields.push_back(messageIsUtf8 ? ContentLineOfValidUtf8(std::move(message)) : ContentLine(std::move(message)));
  fields.push_back(AimcodesLine(tel, codePage));
  fields.emplace_back(kDataTypeLine);
  return fields;
}

std::string TSendOutcome::Text() const { return Replied() ? ReplyLogLine(Body) : Message; }

TSendResult ReplyResult(std::string_view body, const std::optional<std::string>& successReply) {
  return !successReply || IsSuccessReply(body, *successReply) ? TSendResult::Sent : TSendResult::Rejected;
}

TSendOutcome FailureOutcome(const std::exception& failure) {
  TSendOutcome outcome;
  outcome.Message = failure.what();
  if (dynamic_cast<const EUsageError*>(&failure) != nullptr) {
    // An input that cannot go out as it is: refused before anything went.
    outcome.Result = TSendResult::NotSent;
  } else if (const auto* e = dynamic_cast<const EIdException*>(&failure)) {
    outcome.Result = e->RequestWritten() ? TSendResult::Uncertain : TSendResult::NotSent;
    // Socket and TLS messages are this program's own text (a socket
    // error's CR LF included); a status line is the gateway's.
    outcome.MessageQuotesGateway = dynamic_cast<const ESocketError*>(e) == nullptr &&
                                   dynamic_cast<const ETlsError*>(e) == nullptr;
  } else {
    outcome.Result = TSendResult::Uncertain;
    outcome.MessageQuotesGateway = true;
  }
  return outcome;
}

TSender::TSender(const TSendConfig& config, TSenderHooks hooks)
    : TSender(std::make_unique<TIdHTTP>(), nullptr, config, std::move(hooks)) {}

TSender::TSender(TIdHTTP& client, const TSendConfig& config, TSenderHooks hooks)
    : TSender(nullptr, &client, config, std::move(hooks)) {}

TSender::TSender(std::unique_ptr<TIdHTTP> own, TIdHTTP* client, const TSendConfig& config, TSenderHooks hooks)
    : own_(std::move(own)),
      http_(client ? *client : *own_),
      config_(config),
      endpoint_(SendEndpoint(config_.Gateway)),
      closeAfterFailure_(hooks.CloseAfterFailure) {
  http_.ConnectTimeout = config_.ConnectTimeout;
  http_.MaxTime = config_.MaxTime;
  http_.MaxReplyBytes = config_.MaxReplyBytes;
  http_.StrictFraming = config_.StrictFraming;
  http_.CaFile = config_.CaFile;
  http_.ClientCert = config_.ClientCert;
  http_.ClientKey = config_.ClientKey;
  http_.IpFamily = config_.IpFamily;
  http_.Proxy = config_.Proxy;
  http_.SharedCookies = std::move(hooks.SharedCookies);
  http_.CancelToken = std::move(hooks.CancelToken);
  http_.OnTrace = std::move(hooks.OnTrace);
  http_.OnTlsInfo = std::move(hooks.OnTlsInfo);
}

TSender::~TSender() = default;

TSendOutcome TSender::Send(TSendInput&& input, const TBeforeRetry& beforeRetry) {
  std::string password = std::move(input.Password);
  const TWipeGuard wipePassword(password);
  const auto ourFailure = [](const std::exception& e) {
    // Nothing went out; what failed is ours (iconv, memory).
    TSendOutcome outcome;
    outcome.Result = TSendResult::NotSent;
    outcome.Message = e.what();
    return outcome;
  };
  if (config_.Retry.Retries > 0) {
    // The account's lines serve every try: the digest line stays, locked,
    // until the last one is done.
    std::optional<TAccountLines> account;
    try {
      account.emplace(input.UserName, password, config_.CodePage);
    } catch (const EUsageError&) {
      throw;  // the input cannot go out as it is: the caller's to report
    } catch (const std::exception& e) {
      return ourFailure(e);
    }
    Wipe(password);
    return Tries(*account, input.Tel, std::move(input.Message), input.MessageIsUtf8, {}, beforeRetry, true);
  }
  std::optional<TFieldList> fields;
  try {
    const TAccountLines account(input.UserName, password, config_.CodePage);
    Wipe(password);
    fields.emplace(FieldLines(account, input.Tel, std::move(input.Message), input.MessageIsUtf8, config_.CodePage));
  } catch (const EUsageError&) {
    throw;  // the input cannot go out as it is: the caller's to report
  } catch (const std::exception& e) {
    return ourFailure(e);
  }
  return Post(std::move(*fields), {});
}

TSendOutcome TSender::Send(const TAccountLines& account, std::string_view tel, std::string message,
                           bool messageIsUtf8, const std::function<void()>& beforeRequest,
                           const TBeforeRetry& beforeRetry) {
  return Tries(account, tel, std::move(message), messageIsUtf8, beforeRequest, beforeRetry, false);
}

TSendOutcome TSender::Tries(const TAccountLines& account, std::string_view tel, std::string message,
                            bool messageIsUtf8, const std::function<void()>& beforeRequest,
                            const TBeforeRetry& beforeRetry, bool rethrowUsage) {
  const TSteadyClock::time_point start = TSteadyClock::now();
  // Seeded at the first retry: a random_device costs CPUID instructions,
  // which trap to the hypervisor in a virtual machine, and most sends
  // never retry.
  std::optional<std::mt19937> random;
  std::uniform_real_distribution<double> jitter(-1, 1);
  for (int attempt = 1;; ++attempt) {
    // The message is kept while another try may follow this one.
    const bool another = attempt <= config_.Retry.Retries;
    TFieldList fields;
    try {
      fields = FieldLines(account, tel, another ? std::string(message) : std::move(message), messageIsUtf8,
                          config_.CodePage);
    } catch (const std::exception& e) {
      // A single send's input that cannot go out as it is: the caller's.
      if (rethrowUsage && dynamic_cast<const EUsageError*>(&e) != nullptr) throw;
      TSendOutcome outcome;
      outcome.Result = TSendResult::NotSent;
      outcome.Message = e.what();
      outcome.Tries = attempt;
      return outcome;
    }
    TSendOutcome outcome = Post(std::move(fields), beforeRequest);
    outcome.Tries = attempt;
    if (outcome.Result != TSendResult::NotSent || !outcome.MayPassLater) return outcome;
    if (!random) random.emplace(std::random_device{}());
    const double delay = RetryDelay(config_.Retry, attempt, jitter(*random));
    const double elapsed = std::chrono::duration<double>(TSteadyClock::now() - start).count();
    if (!RetryAllowed(config_.Retry, attempt, elapsed, delay)) return outcome;
    if (beforeRetry) beforeRetry(outcome, attempt + 1, delay);
    if (!Wait(delay)) {
      outcome.Message = ECancelled(false).what();
      outcome.MessageQuotesGateway = false;
      outcome.MayPassLater = false;
      outcome.LimitRanOut.reset();
      return outcome;
    }
  }
}

bool TSender::Wait(double seconds) const {
  const auto wait = std::chrono::duration_cast<TSteadyClock::duration>(std::chrono::duration<double>(seconds));
  if (const std::shared_ptr<TCancelToken>& token = http_.CancelToken) return token->WaitFor(wait);
  std::this_thread::sleep_for(wait);
  return true;
}

std::string TSender::FailurePlace() const {
  if (!config_.Proxy) return config_.Gateway.HostPort();
  const std::string proxy =
      "proxy " + config_.Proxy->HostPort() + (config_.ProxySource.empty() ? "" : " (" + config_.ProxySource + ")");
  if (http_.FailedAtProxy()) return proxy;
  return config_.Gateway.HostPort() + " through " + proxy;
}

TSendOutcome TSender::Post(TFieldList&& fields, const std::function<void()>& beforeRequest) {
  // A failure of the caller's hook is the caller's: it leaves as thrown.
  std::exception_ptr hookFailure;
  if (beforeRequest) {
    http_.OnBeforeRequest = [&] {
      try {
        beforeRequest();
      } catch (...) {
        hookFailure = std::current_exception();
        throw;
      }
    };
  }
  struct TUnhook {
    TIdHTTP& Http;
    ~TUnhook() { Http.OnBeforeRequest = nullptr; }
  } unhook{http_};

  TSendOutcome outcome;
  try {
    // The wiping overload: the lines, the digest line's copy among them,
    // are wiped once the body is written.
    outcome.Body = http_.PostForm(config_.Gateway, std::move(fields));
  } catch (const std::exception& e) {
    if (hookFailure) std::rethrow_exception(hookFailure);
    outcome = FailureOutcome(e);
    outcome.Where = FailurePlace();
    if (const auto* limit = dynamic_cast<const EConnectTimeLimit*>(&e)) outcome.LimitRanOut = limit->Limit();
    if (const auto* limit = dynamic_cast<const EExchangeTimeLimit*>(&e)) outcome.LimitRanOut = limit->Limit();
    outcome.MayPassLater = outcome.Result == TSendResult::NotSent && WorthRetrying(e, false);
    if (closeAfterFailure_) {
      http_.CloseConnection();
      http_.ResetRequest();
    }
    return outcome;
  } catch (...) {
    if (hookFailure) std::rethrow_exception(hookFailure);
    outcome.Result = TSendResult::Uncertain;
    outcome.Where = FailurePlace();
    outcome.Message = "Unknown failure";
    outcome.MessageQuotesGateway = false;
    return outcome;
  }
  outcome.Result = ReplyResult(outcome.Body, config_.SuccessReply);
  http_.CloseConnection();
  http_.ResetRequest();
  return outcome;
}

}  // namespace tarvik
