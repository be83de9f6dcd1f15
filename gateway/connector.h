// SPDX-License-Identifier: Apache-2.0
// Opening a TCP connection to a host by name or address, over IPv4 and
// IPv6.
//
// Strategy: a literal address is used as it is, without the resolver.  A
// name is looked up for both families at once (or the one asked for) and
// its addresses are tried in the manner of Happy Eyeballs (RFC 8305): IPv6
// first, then the families alternating; while one attempt is still
// connecting the next starts after kAttemptDelay, or at once when one
// fails; the first attempt to connect wins and the others are closed.
// The lookup asks for every address the name has, not only those of the
// families this machine has a global address for, so that a name for ::1
// works on a machine without global IPv6.
//
// Without an exchange control and with one address (every literal) this is
// a blocking socket() and connect(), nothing more.  Otherwise the attempts
// are non-blocking and one poll() waits for all of them, the cancel
// token's descriptor and the control's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tarvik {

struct TExchangeControl;

enum class TIpFamily { Any, V4, V6 };

// The connection attempt delay of RFC 8305.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// One address to connect to, port included.
struct TSocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;

  int Family() const { return Storage.ss_family; }
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  // "127.0.0.1" or "::1".
  std::string Text() const;
};

// The literal address `host` with `port`: false when `host` is a name.
bool LiteralAddress(const std::string& host, int port, TSocketAddress& address);

// IPv6 first, then the families in turn (v6 v4 v6 v4 ...), each family in
// the order it came; what is left of the longer family goes last.
std::vector<TSocketAddress> InterleaveFamilies(const std::vector<TSocketAddress>& addresses);

// Looks `host` up (a literal directly) and returns its addresses in the
// order to try them, with `port`.  With `control` the lookup runs on a
// thread of its own that the exchange may abandon.  Throws ESocketError
// (phase Resolve): 11001 for a name without an address of `family`, 10047
// for a literal of the other family; ECancelled, or 10060 past the
// deadline.
std::vector<TSocketAddress> ResolveHost(const std::string& host, int port, TIpFamily family,
                                        const TExchangeControl* control);

// Connects to one of `addresses`, tried as the strategy above says, and
// returns the socket: non-blocking with `control`, blocking without it.
// Throws ESocketError (phase Connect) with the last attempt's error when
// every attempt failed, ECancelled, or 10060 past the deadline; no socket
// is left open.
int ConnectToAny(const std::vector<TSocketAddress>& addresses, const TExchangeControl* control);

}  // namespace tarvik
