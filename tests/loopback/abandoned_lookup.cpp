// SPDX-License-Identifier: Apache-2.0
// A program that gives up on a host name lookup that is still running and
// then returns from main: "timeout" through ConnectTimeout, "cancel"
// through its cancel token.  It prints the failure's message.
#include <chrono>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <thread>

#include "gateway/cancel.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/tcp_connection.h"

namespace {

int EndlessResolver(const char*, const char*, const addrinfo*, addrinfo**) {
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return EAI_NONAME;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tarvik::testing::SetResolver(EndlessResolver);
  tarvik::TIdHTTP http;
  std::thread canceller;
  if (std::strcmp(argv[1], "timeout") == 0) {
    http.ConnectTimeout = 0.2;
  } else {
    http.CancelToken = std::make_shared<tarvik::TCancelToken>();
    canceller = std::thread([token = http.CancelToken] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      token->Cancel();
    });
  }
  try {
    http.PostForm("http://gateway.test/sdk/send", {"a=1"});
    std::cout << "sent\n";
  } catch (const tarvik::EIdException& e) {
    std::cout << e.what() << '\n';
  }
  if (canceller.joinable()) canceller.join();
  return 0;
}
