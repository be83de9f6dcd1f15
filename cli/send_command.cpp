// SPDX-License-Identifier: Apache-2.0
#include "cli/send_command.h"

#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "cli/batch.h"
#include "cli/batch_preflight.h"
#include "cli/input.h"
#include "cli/options.h"
#include "cli/password_prompt.h"
#include "base/wipe.h"
#include "send/codepage.h"
#include "send/config.h"
#include "send/send_core.h"
#include "send/sender.h"
#include "send/settings.h"
#include "send/terminal_text.h"
#include "send/utf8.h"

#ifndef TARVIK_VERSION
// Carries one command from its arguments to an exit status. RunSend parses the arguments, answers
// --help and --version itself and turns usage errors and exhausted memory into a message and a
// status; Send does the rest. Send merges the options with the settings and takes the password,
// then either hands over to RunBatch or reads, checks and sends one message through a TSender. One
// TFdReader serves all reading of standard input, so the password line has to be taken before the
// message or the batch.
#define TARVIK_VERSION "unknown"
#endif

namespace tarvik::cli {
namespace {

constexpr std::string_view kProgram = "tarvik-sms-send";
// The longest password line taken from standard input, before its line end.
constexpr std::size_t kMaxPasswordLine = 4096;

// Written out by hand and printed as it stands: nothing here is derived from the tables in
// cli/options.cpp, so an option added there needs its own lines here, and a changed exit status
// has to be changed at the end of this text too.
constexpr std::string_view kUsage =
    "Usage: tarvik-sms-send [OPTION]... (--message TEXT | --message-file FILE)\n"
    "Send one SMS through the gateway's HTTP send interface and print the\n"
    "gateway's reply behind \"错误代码：\".\n"
    "\n"
    "  --config FILE          read the settings from FILE instead of\n"
    "                         $XDG_CONFIG_HOME/tarvik-sms/tarvik-sms.conf\n"
    "  --gateway ADDRESS      the gateway: HOST[:PORT] or http://HOST[:PORT]\n"
    "                         (port 80 when left out), or https://HOST[:PORT]\n"
    "                         (port 443); HOST is a name, an IPv4 address or\n"
    "                         an IPv6 address in brackets ([::1]:8080), and the\n"
    "                         path /sdk/send may follow\n"
    "  --user NAME            the account name\n"
    "  --tel NUMBERS          the recipient number or numbers, sent as written\n"
    "  --codepage NAME        iconv name of the code page in which the account\n"
    "                         name, the password and the recipients are sent\n"
    "                         (default: the locale's charset)\n"
    "  --password-stdin       read the password from the first line of standard\n"
    "                         input (only the line end is removed); asked for\n"
    "                         without echo when standard input is a terminal\n"
    "  --message TEXT         the message\n"
    "  --message-file FILE    read the message from FILE; \"-\" reads standard\n"
    "                         input (after the password line with\n"
    "                         --password-stdin)\n"
    "  --connect-timeout SECONDS\n"
    "                         give up when resolving and connecting (and the TLS\n"
    "                         handshake) take longer (decimals allowed; default:\n"
    "                         no limit)\n"
    "  --max-time SECONDS     give up when the whole exchange takes longer\n"
    "                         (default: no limit)\n"
    "  --success-reply TEXT   the gateway's reply for an accepted message; any\n"
    "                         other reply is a rejection (exit status 4)\n"
    "  --cacert FILE          trust the CA certificates in FILE (PEM) for an\n"
    "                         https gateway, beside the system's\n"
    "  --cert FILE            present the client certificate in FILE (PEM, the\n"
    "                         rest of its chain after it) to an https gateway\n"
    "                         that asks for one\n"
    "  --key FILE             the private key of --cert (PEM, without a\n"
    "                         passphrase; default: in the --cert file)\n"
    "  -4, --ipv4             reach the gateway (or the proxy) over IPv4 only\n"
    "  -6, --ipv6             reach it over IPv6 only (default: a name's\n"
    "                         addresses of both, IPv6 first)\n"
    "  --proxy URL            go through the HTTP proxy at\n"
    "                         http://[USER:PASSWORD@]HOST[:PORT] (port 1080 when\n"
    "                         left out); \"\" goes direct (default: the settings'\n"
    "                         proxy, else https_proxy or HTTPS_PROXY for an https\n"
    "                         gateway, http_proxy for an http one, then all_proxy\n"
    "                         or ALL_PROXY)\n"
    "  --noproxy LIST         reach the hosts in LIST directly: names (with the\n"
    "                         names below them), addresses, networks such as\n"
    "                         10.0.0.0/8, or * for all (default: no_proxy)\n"
    "  --retry N              try up to N times more when nothing reached the\n"
    "                         gateway and the failure may pass (refused,\n"
    "                         unreachable, no such name, timed out connecting);\n"
    "                         never after a request byte went out\n"
    "  --retry-delay SECONDS  wait SECONDS between tries (default: 1 s, doubling\n"
    "                         up to 10 minutes, each wait jittered)\n"
    "  --retry-max-time SECONDS\n"
    "                         start no try later than SECONDS after the first\n"
    "  --trace                show the request and the reply on standard error,\n"
    "                         the password digest and cookies masked\n"
    "  --dry-run              do everything up to the first byte to the gateway,\n"
    "                         then show what would be sent instead: recipients,\n"
    "                         characters, encoding (GSM-7 or UCS-2), SMS segments\n"
    "                         and the message; nothing is sent or written\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "What the options leave out comes from the settings file; the gateway\n"
    "defaults to 127.0.0.1:8080.  The password is never taken from an option,\n"
    "which other users could read in the process list.  Text from options,\n"
    "files and standard input is taken in the locale's charset (as UTF-8 in\n"
    "a UTF-8 or C locale); the settings file is UTF-8.\n"
    "\n"
    "Batch mode: one message per record of a CSV file.\n"
    "  --batch FILE           send one message per record of FILE (\"-\": standard\n"
    "                         input): CSV with a header row; the column \"tel\"\n"
    "                         holds the recipients, the column \"message\" the\n"
    "                         text, or --message / --message-file gives it with\n"
    "                         {column} for a record's value ({{ and }} for braces)\n"
    "  --batch-charset NAME   the batch file's charset (default: UTF-8)\n"
    "  --journal FILE         where the progress is kept for a rerun (default:\n"
    "                         the batch file's name with \".journal\" appended;\n"
    "                         needed for standard input)\n"
    "  --skip-invalid         send the valid records when some are invalid\n"
    "  --resend-uncertain     send again the records that the gateway may have\n"
    "  --resend-rejected      send again the records that the gateway rejected\n"
    "  --allow-duplicates     send a batch that gives the same recipients the same\n"
    "                         message more than once (refused otherwise)\n"
    "  --parallel N           N exchanges at once (default 1)\n"
    "  --rate R               start at most R requests per second\n"
    "  --report FILE          also write the report to FILE as CSV\n"
    "  -q, --quiet            no progress line and no summary\n"
    "The report on standard output has one line per record: line number,\n"
    "recipients, outcome (sent, rejected, not-sent, uncertain, invalid) and the\n"
    "reply line or failure message, separated by tabs.  With --dry-run it has\n"
    "one line per record: line number, recipients, \"send\" (or how an earlier\n"
    "run settled the record, or \"invalid\"), characters, encoding, segments and\n"
    "the message; the summary gives the segments to send, the largest message.\n"
    "\n"
    "Exit status:\n"
    "  0  sent (every record, in batch mode); the reply line is on standard output\n"
    "     (with --dry-run: a real run would send what it plans)\n"
    "  1  the exchange failed after the request may have reached the gateway\n"
    "     (some records, in batch mode), or standard output could not be written\n"
    "  2  bad usage, or no recipient or message, an invalid batch, duplicates\n"
    "     or a journal of another batch: nothing was sent (with --dry-run: a\n"
    "     real run would refuse)\n"
    "  3  nothing reached the gateway (the name did not resolve, the\n"
    "     connection was refused or timed out, the TLS handshake or the\n"
    "     certificate was refused, or the proxy refused), so trying again\n"
    "     cannot send twice\n"
    "  4  the gateway answered with a reply other than --success-reply (for\n"
    "     some records, in batch mode, and every other one was accepted)\n"
    "  130, 143  a batch stopped by SIGINT or SIGTERM\n";

// A message text on one line: CR LF (as in a socket error's message) as a
// space.
std::string OneLine(std::string_view text) {
  // Just the pair CR LF is replaced, so "Bad\r\nRequest" becomes "Bad Request", while a lone CR or
  // LF stays. The length is tested before the look ahead, so a CR at the very end is not read
  // past.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// " (--connect-timeout 2 s)": which limit ran out, and how long it was.
std::string LimitNote(const TSendOutcome& outcome, const TSendConfig& config) {
  // Empty when no limit ran out, so a caller can append the result without asking first.
  if (!outcome.LimitRanOut) return {};
  const bool connect = *outcome.LimitRanOut == TTimeLimit::Connect;
  char seconds[32];
  // %g drops trailing zeros: a limit of 2.0 prints as "2" and one of 1.5 as "1.5".
  std::snprintf(seconds, sizeof seconds, "%g", connect ? config.ConnectTimeout : config.MaxTime);
  return std::string(" (") + (connect ? "--connect-timeout " : "--max-time ") + seconds + " s)";
}

// Text from the gateway (the reply, a status line in an error) for standard
// output or error: on a terminal decoded as UTF-8 with its control
// characters escaped; then in the locale's charset when that is not UTF-8.
std::string Shown(std::string_view text, bool terminal, const std::optional<TCodePage>& charset) {
  // The order counts: the bytes are first made valid UTF-8, then escaped as characters, and
  // converted to the charset last, since FromUtf8 expects UTF-8. With neither a terminal nor a
  // charset the text comes back unchanged.
  std::string shown = terminal ? EscapeControls(utf8::Sanitize(text)) : std::string(text);
  return charset ? charset->FromUtf8(shown) : shown;
}

// Each line of the masked bytes behind "> " (sent) or "< " (received): the
// bytes as they are, or shown as text on a terminal.
void PrintTrace(std::ostream& err, std::string_view marker, std::string_view bytes, bool terminal,
                const std::optional<TCodePage>& charset) {
  // Sent bytes were already masked by the trace hook in Send; for received ones this is the one
  // place where it happens. The string has to live as long as the loop, because rest and line are
  // views into it.
  const std::string masked = MaskTrace(bytes);
  std::string_view rest = masked;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // The line feed goes with its line, so a final one adds no empty line: "a\r\n\r\n" prints one
    // line for "a", one bare marker for the blank line, and stops. When no line feed is left, the
    // remainder is the last line.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (terminal) {
      err << marker << Shown(line, true, charset) << '\n';
    } else {
      err << marker << line << '\n';
    }
  }
}

// The charset of what a user types or pipes in: the locale's, unless that
// is UTF-8 or plain ASCII (the C locale), where the bytes are taken as UTF-8.
std::optional<TCodePage> TerminalCharset() {
  // An empty result means "take the bytes as UTF-8", and a charset that TCodePage refuses with
  // invalid_argument ends the same way instead of stopping the run. Send uses the result in both
  // directions, for what it reads and for what it shows.
  try {
    TCodePage locale(TCodePage::LocaleCharset());
    if (!locale.IsUtf8Compatible()) return locale;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

// Called for a single send, which would otherwise ignore these options without a word. An empty
// value counts as given, so "--journal=" is refused as well. When several are given, the message
// names the first in table order, not the first on the command line. A new option for batch mode
// alone needs a row here.
void RequireNoBatchOptions(const TOptions& options) {
  const struct {
    bool Given;
    const char* Name;
  } batchOnly[] = {
      {options.BatchCharset.has_value(), "--batch-charset"}, {options.Journal.has_value(), "--journal"},
      {options.Parallel.has_value(), "--parallel"},          {options.Rate.has_value(), "--rate"},
      {options.Report.has_value(), "--report"},              {options.SkipInvalid, "--skip-invalid"},
      {options.ResendUncertain, "--resend-uncertain"},       {options.ResendRejected, "--resend-rejected"},
      {options.AllowDuplicates, "--allow-duplicates"},
  };
  for (const auto& option : batchOnly)
    if (option.Given) throw EUsageError(std::string(option.Name) + " works only with --batch", true);
}

// Goes through the option conflicts, the settings, the password and the message before anything is
// sent, so the refusals thrown in this function mean that nothing went out. Returns the exit
// status; usage errors are left to RunSend to print.
int Send(const TOptions& options, TFdReader& in, std::ostream& out, std::ostream& err,
         TTerminals terminals) {
  // This holds in batch mode too, where either option may supply the text for the records. Having
  // neither is accepted there, since the batch file can have a message column of its own.
  if (options.Message && options.MessageFile)
    throw EUsageError("give either --message or --message-file, not both", true);
  if (!options.Batch && !options.Message && !options.MessageFile)
    throw EUsageError("a message is needed: --message TEXT or --message-file FILE", true);
  if (!options.Batch) RequireNoBatchOptions(options);

  // Options, standard input and message files are the user's text; the
  // settings file is UTF-8.
  const std::optional<TCodePage> terminal = TerminalCharset();
  // A member left unset leaves the choice to the settings or the defaults. The account name and
  // the recipient are text in the user's charset and are converted here; the other values are
  // passed on as typed.
  TConfigOverrides overrides;
  overrides.Config = options.Config;
  overrides.Gateway = options.Gateway;
  if (options.User) overrides.User = FromTerminal(*options.User, terminal, "the account name");
  if (options.Tel) overrides.Tel = FromTerminal(*options.Tel, terminal, "the recipient");
  overrides.CodePage = options.CodePage;
  overrides.ConnectTimeout = options.ConnectTimeout;
  overrides.MaxTime = options.MaxTime;
  overrides.SuccessReply = options.SuccessReply;
  overrides.CaFile = options.CaCert;
  overrides.ClientCert = options.Cert;
  overrides.ClientKey = options.Key;
  // Tested before IpFamily is set: with both flags the second assignment would overwrite the
  // first, and IPv6 would win silently.
  if (options.Ipv4 && options.Ipv6) throw EUsageError("give either --ipv4 or --ipv6, not both", true);
  if (options.Ipv4) overrides.IpFamily = "4";
  if (options.Ipv6) overrides.IpFamily = "6";
  overrides.Proxy = options.Proxy;
  overrides.NoProxy = options.NoProxy;
  overrides.Retry = options.Retry;
  overrides.RetryDelay = options.RetryDelay;
  overrides.RetryMaxTime = options.RetryMaxTime;

  std::vector<std::string> warnings;
  // Runs on both ways out of ResolveConfig. Warnings gathered before a refusal may help to explain
  // it, and would be lost with the exception if they were not printed before it is thrown on.
  const auto warn = [&] {
    for (const std::string& warning : warnings) err << kProgram << ": warning: " << warning << '\n';
  };
  TSettings settings;
  // Declared after settings, so that it is destroyed first, while the string it refers to still
  // exists.
  const TWipeGuard wipeSettingsPassword(settings.Password);
  TSendConfig config;
  try {
    config = ResolveConfig(overrides, &settings, &warnings);
  } catch (const EUsageError&) {
    warn();
    throw;
  }
  warn();
  // A script must not take a part of a reply for the whole: a reply cut
  // short is uncertain, in the single send and in batch mode.
  config.StrictFraming = true;

  TSendInput input;
  // Set up before the password is filled in, so that an exception from a later step also passes
  // through this guard.
  const TWipeGuard wipePassword(input.Password);
  // The names are moved out, but settings is still needed: its password is used unless
  // --password-stdin replaces it, and its size limits are read further down.
  input.UserName = std::move(settings.UserName);
  input.Tel = std::move(settings.Tel);
  if (options.PasswordStdin) {
    Wipe(settings.Password);  // replaced: not kept
    std::optional<std::string> line;
    {
      // Typed at a terminal: asked for, and not shown.
      const TNoEcho noEcho(in.Fd());
      // Asked for once echo is off, because turning it off discards what was typed earlier; a
      // password typed at the prompt is neither shown nor dropped. With a pipe or a file Active()
      // is false and no prompt appears.
      if (noEcho.Active()) err << "Password: " << std::flush;
      try {
        line = in.ReadLine(kMaxPasswordLine);
      } catch (const EReadError& e) {
        // On its way out the exception destroys noEcho, so the terminal echoes again before
        // RunSend prints the message.
        throw EUsageError(std::string("--password-stdin: ") + e.what());
      }
      // Has to run while noEcho still lives, as Active() tells whether a line end is owed. The end
      // of this block then gives the terminal its settings back.
      EndPrompt(noEcho, err);
    }
    // No line at all is refused here; a line that was read but is empty passes this test.
    if (!line) throw EUsageError("--password-stdin: standard input is empty");
    input.Password = FromTerminal(std::move(*line), terminal, "the password");
  } else {
    input.Password = std::move(settings.Password);
  }
  // config and the credentials are moved into the setup, and the return below keeps the rest of
  // this function from using them afterwards. The recipient in input is not handed on, since a
  // batch takes its recipients from the column "tel". The reader goes along, because the batch
  // itself may come from standard input, behind the password line.
  if (options.Batch) {
    TBatchSetup setup{std::move(config), terminal, std::move(input.UserName), std::move(input.Password)};
    setup.MaxMessageBytes = settings.MaxMessageBytes;
    setup.MaxBatchBytes = settings.MaxBatchBytes;
    return RunBatch(options, std::move(setup), in, out, err);
  }
  // Without --message, MessageFile is known to be set from the check at the top, so it can be
  // dereferenced. It is read through the shared reader, so "-" gives what follows the password
  // line.
  input.Message = FromTerminal(
      options.Message ? *options.Message : ReadMessageFile(*options.MessageFile, in, settings.MaxMessageBytes), terminal,
      "the message");

  // The values come from options, standard input or the settings file, and are checked together
  // here whatever their source. MessageIsUtf8 may be set below because the message has passed.
  RequireUtf8(input.UserName, "the account name");
  RequireUtf8(input.Password, "the password");
  RequireUtf8(input.Tel, "the recipient");
  RequireUtf8(input.Message, "the message");
  input.MessageIsUtf8 = true;

  // The check at the top asks whether a message option was given, not what it holds: "--message="
  // gets past it and is refused here. The recipient has not been looked at before.
  switch (MissingInput(input.Tel, input.Message)) {
    case TMissingInput::Recipient: throw EUsageError("nothing sent: the recipient is empty");
    case TMissingInput::Message: throw EUsageError("nothing sent: the message is empty");
    case TMissingInput::None: break;
  }
  // Placed after the checks, so that a dry run refuses what a real one would refuse at this point,
  // and before a TSender is made.
  if (options.DryRun)
    return WriteSingleDryRun(input.Tel, input.Message, SendEndpoint(config.Gateway), terminal, options.Quiet, out, err);

  TSenderHooks hooks;
  // The hooks refer to these strings, so they are declared before the sender and outlive it.
  // Without --trace the hooks stay unset and the strings empty.
  std::string sent, received, tlsInfo;
  if (options.Trace) {
    // What is sent is masked as it goes out, so that the digest is never
    // kept for the trace.
    hooks.OnTrace = [&](TTraceDirection direction, std::string_view bytes) {
      if (direction == TTraceDirection::Sent) {
        sent.append(MaskTrace(bytes));
      } else {
        // Kept as received and masked in PrintTrace, once the pieces have been joined.
        received.append(bytes);
      }
    };
    // Assigned, not appended: if this is called more than once, the latest text is the one shown.
    hooks.OnTlsInfo = [&](std::string_view info) { tlsInfo = info; };
  }
  TSender sender(config, std::move(hooks));
  // The password is wiped as soon as its digest line is made; the lines
  // once the body is written.
  // One line naming where it failed, the message, and which limit ran out.
  const auto failureLine = [&](const TSendOutcome& failed) {
    // Where "connect" fails with "timed out" after a connect limit of 2 s, the line reads
    // "connect: timed out (--connect-timeout 2 s)". Text quoted from the gateway goes through
    // Shown, so that its control characters cannot act on the terminal; other messages are used
    // directly.
    const std::string message = OneLine(failed.Message);
    return (failed.Where.empty() ? std::string() : failed.Where + ": ") +
           (failed.MessageQuotesGateway ? Shown(message, terminals.Err, terminal) : message) + LimitNote(failed, config);
  };
  const auto beforeRetry = [&](const TSendOutcome& failed, int nextTry, double delay) {
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.1f", delay);
    // nextTry counts from the first try, so the one that just failed is nextTry - 1, and the total
    // is the retries plus the first try. With --retry 3 the first failure reads "try 1 of 4". The
    // flush puts the line out before the wait begins.
    err << kProgram << ": " << failureLine(failed) << " (try " << nextTry - 1 << " of "
        << config.Retry.Retries + 1 << "; again in " << wait << " s)" << std::endl;
  };
  // The input is moved in, password included, so the code below must not read it. Failures that
  // were followed by another try have been reported through beforeRetry; outcome describes the
  // last one.
  const TSendOutcome outcome = sender.Send(std::move(input), beforeRetry);
  // Printed before the outcome is looked at, so that a failed exchange shows its trace too.
  if (options.Trace) {
    if (!tlsInfo.empty()) err << "* " << tlsInfo << '\n';
    PrintTrace(err, "> ", sent, terminals.Err, terminal);
    PrintTrace(err, "< ", received, terminals.Err, terminal);
  }
  if (!outcome.Replied()) {
    err << kProgram << ": " << failureLine(outcome) << '\n';
    // Keeps apart the two kinds of failure that a script has to treat differently: after NotSent
    // trying again cannot send twice, while without a reply in the other cases the message may
    // have gone out.
    return outcome.Result == TSendResult::NotSent ? kExitNothingSent : kExitFailed;
  }

  // Cleared so that a value left over from the exchange is not given as the reason for a failed
  // write. If it is still zero after a failure, the message names no reason.
  errno = 0;
  // In parts as they are decoded, so that a large reply is never held
  // twice; a part that needs no escaping or conversion goes out as it is.
  ForEachReplyLogPiece(outcome.Body, [&](std::string_view piece) {
    // The charset counts even when the output is not a terminal: in a locale that is not UTF-8 a
    // piped reply is converted, though not escaped.
    if (terminals.Out || terminal) {
      out << Shown(piece, terminals.Out, terminal);
    } else {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  });
  out << '\n';
  // Buffered output may fail no earlier than here. Testing the stream before the flush could
  // report a lost reply as success.
  out.flush();
  // errno is copied before anything goes to err, since that output may change it.
  if (!out) {
    // The message may have gone out, so this is not "nothing sent".
    const int error = errno;
    err << kProgram << ": cannot write the reply to standard output"
        << (error ? ": " + std::string(std::strerror(error)) : std::string()) << '\n';
    return kExitFailed;
  }
  // The reply has been printed for a rejection as well, so the status is what tells the two apart.
  return outcome.Result == TSendResult::Rejected ? kExitRejected : kExitSent;
}

}  // namespace

// Turns the two expected kinds of exception into a message and a status; an exception of another
// type passes on to the caller.
int RunSend(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
            TTerminals terminals) {
  try {
    const TOptions options = ParseArguments(args);
    // Looked at once the whole command line has been parsed, so an unknown option beside --help is
    // still a usage error. With both --help and --version the help is shown. Neither reads
    // standard input or the settings.
    if (options.Help) {
      out << kUsage;
      return kExitSent;
    }
    if (options.Version) {
      out << kProgram << ' ' << TARVIK_VERSION << '\n';
      return kExitSent;
    }
    // The one reader for this descriptor: the password line, the message and the batch are taken
    // from it in turn.
    TFdReader input(in, "standard input");
    return Send(options, input, out, err, terminals);
  } catch (const EUsageError& e) {
    err << kProgram << ": " << e.what() << '\n';
    // The hint is left out where the usage text would not help, such as for an empty standard
    // input.
    if (e.Hint()) err << "Try '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    // Whatever was under way may have reached the gateway.
    err << kProgram << ": out of memory" << std::endl;
    return kExitFailed;
  }
}

}  // namespace tarvik::cli
