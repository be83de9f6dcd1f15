// SPDX-License-Identifier: Apache-2.0
// tarvik-gateway-demo: a demo SMS gateway for trying the client on one machine.
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "demo-gateway/gateway_server.h"
#include "demo-gateway/options.h"

#ifndef TARVIK_VERSION
// Turns the command line into a running gateway and sees it through to its exit status. Options
// are parsed first, then the password is read and folded into an account, then signals are
// blocked, and only then is the server built, bound and run. A second thread waits for SIGINT or
// SIGTERM and stops the server, while the main thread serves. Diagnostics go to standard error,
// because standard output is handed to the server for its records.
#define TARVIK_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "tarvik-gateway-demo";

int UsageError(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n"
            << "Try '" << kProgram << " --help'.\n";
  return 2;
}

void WarnWhenOthersMayRead(const std::string& path, const char* what) {
  struct stat info {};
  // The mask is 077, so mode 0640 leaves 040 and warns, while 0600 leaves 0. A failed stat stays
  // silent: this check only warns, and whoever opens the file reports the failure.
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::cerr << kProgram << ": warning: others may read the " << what << " '" << path << "' (chmod 600 it)\n";
  }
}

bool ReadPassword(const tarvik::demo::TOptions& options, std::string& password) {
  if (options.PasswordStdin) {
    password = tarvik::demo::ReadPasswordLine(std::cin);
    return true;
  }
  std::ifstream file(options.PasswordFile, std::ios::binary);
  if (!file) {
    std::cerr << kProgram << ": cannot read the password file '" << options.PasswordFile
              << "': " << std::strerror(errno) << "\n";
    return false;
  }
  WarnWhenOthersMayRead(options.PasswordFile, "password file");
  password = tarvik::demo::ReadPasswordLine(file);
  return true;
}

// Every open connection is a descriptor: up to the hard limit, so that
// hundreds of slow clients do not make accept fail.
void RaiseDescriptorLimit() {
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit to the hard one without privileges. If the call fails,
    // the gateway goes on with the limit it had.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string HostForUrl(const std::string& host) {
  // "::1" becomes "[::1]", so the colon before the port can be told from those of the address.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Returns 2 for a bad command line, 1 when setup or serving fails, and 0 for help, version or a
// normal stop.
int Run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tarvik::demo::TOptionsResult parsed = tarvik::demo::ParseOptions(args);
  if (!parsed.Error.empty()) return UsageError(parsed.Error);
  const tarvik::demo::TOptions& options = parsed.Options;
  if (options.Help) {
    std::cout << tarvik::demo::UsageText(kProgram);
    return 0;
  }
  if (options.Version) {
    std::cout << kProgram << " " << TARVIK_VERSION << "\n";
    return 0;
  }

  std::string password;
  if (!ReadPassword(options, password)) return 1;
  // Also catches a file whose first line is blank and input that ended before any byte.
  if (password.empty()) {
    std::cerr << kProgram << ": the password is empty; give the demo account a password\n";
    return 1;
  }
  tarvik::demo::TDemoAccount account(options.User, password);
  std::fill(password.begin(), password.end(), '\0');

  std::optional<tarvik::demo::TTlsFiles> tls;
  if (!options.TlsCert.empty()) {
    tls = tarvik::demo::TTlsFiles{options.TlsCert, options.TlsKey};
    WarnWhenOthersMayRead(options.TlsKey, "key file");
  }
  if (!tarvik::demo::IsLoopbackHost(options.Listen.Host)) {
    std::cerr << kProgram << ": warning: listening on " << options.Listen.Host
              << ", which other machines may reach; this gateway is a demo"
              << (tls ? "" : " with a plain-HTTP login") << "\n";
  }
  RaiseDescriptorLimit();

  // The signals are taken by sigwait on a thread of our own; block them
  // before the library starts its worker threads, which inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // The server cannot be copied and must outlive the try block, so it is built in place in an
  // optional declared outside.
  std::optional<tarvik::demo::TDemoGatewayServer> maybeServer;
  try {
    maybeServer.emplace(std::move(account), std::cout, std::cerr, tls);
  } catch (const std::runtime_error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  tarvik::demo::TDemoGatewayServer& server = *maybeServer;
  // Binding comes before the listening message, since with port 0 the real port is known only now.
  const int port = server.Bind(options.Listen.Host, options.Listen.Port);
  if (port < 0) {
    std::cerr << kProgram << ": cannot listen on " << HostForUrl(options.Listen.Host) << ":"
              << options.Listen.Port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cerr << kProgram << ": listening on " << (tls ? "https" : "http") << "://" << HostForUrl(options.Listen.Host) << ":" << port
            << "/sdk/send for account '" << options.User << "'" << std::endl;

  // sigwait takes a blocked signal as it becomes pending, so Stop() runs on an ordinary thread and
  // not in a signal handler, where few calls are allowed. Which of the two signals came makes no
  // difference.
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
  });
  const bool ok = server.Run();
  // Wakes the waiter when the server ended on its own.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  // The thread uses server and stopSignals by reference, so it must end before these locals do;
  // destroying a std::thread that is still joinable would also terminate the process.
  signalWaiter.join();
  std::cerr << kProgram << ": stopped" << std::endl;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": out of memory" << std::endl;
    return 1;
  }
}
