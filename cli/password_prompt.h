// SPDX-License-Identifier: Apache-2.0
// Reading the password from a terminal without showing it.
//
// Strategy: while a TNoEcho lives, the terminal does not echo what is typed
// (line editing stays on, so Backspace works); its settings come back when
// it goes, on every way out, and before the process stops or ends by a
// signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP): the handlers put the
// settings back with tcsetattr, which may be called from a handler, and
// let the signal do what it did before.  After SIGCONT echo is off again.
#pragma once

#include <iosfwd>

namespace tarvik::cli {

class TNoEcho {
 public:
  // Turns echo off when `fd` is a terminal; does nothing otherwise.
  explicit TNoEcho(int fd);
  ~TNoEcho();
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// After the line typed under `noEcho` was read: the line end that the
// terminal did not show, on `err`.
void EndPrompt(const TNoEcho& noEcho, std::ostream& err);

}  // namespace tarvik::cli
