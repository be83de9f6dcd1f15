// SPDX-License-Identifier: Apache-2.0
// The sender's local input: message files and standard input, read with
// read(2) in large blocks, so that every failure (a directory, an I/O
// error, a closed descriptor) becomes a EReadError with the system's
// reason instead of a stream state or an exception from the library.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "send/codepage.h"

namespace tarvik::cli {

// what(): "cannot read <what was read>: <the system's reason>".
class EReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one descriptor (it stays open): first lines, then the rest.  What
// it buffers is wiped as it is handed out and when it goes, since the first
// line may be a password.
class TFdReader {
 public:
  // name: what the errors call the input, such as "standard input".
  TFdReader(int fd, std::string name);
  ~TFdReader();
  TFdReader(const TFdReader&) = delete;
  TFdReader& operator=(const TFdReader&) = delete;

  // One line, its line end (LF, or CR LF) removed; nullopt when the input
  // is at its end.
  std::optional<std::string> ReadLine();
  // Everything from here to the end.
  std::string ReadAll();

 private:
  bool Fill();  // one more block; false at the end

  int fd_;
  std::string name_;
  std::string buffer_;
  std::size_t pos_ = 0;  // buffer_ before it is handed out already (and wiped)
  bool end_ = false;
};

// The whole file.  what: the file as the errors call it, such as
// "the message file 'x'".  Throws EReadError.
std::string ReadFile(const std::string& path, const std::string& what);

// A message file's text, or standard input's for "-"; a read failure is a
// EUsageError (the user's to mend, nothing sent).
std::string ReadMessageFile(const std::string& path, TFdReader& in);

// Text the user typed or piped in, in `terminal`'s charset (none: already
// UTF-8), as UTF-8; the text given up is wiped, since it may be the
// password.  Throws EUsageError naming `what` when it is not valid there.
std::string FromTerminal(std::string text, const std::optional<TCodePage>& terminal,
                         std::string_view what);

// Throws EUsageError naming `what` unless `text` is valid UTF-8.
void RequireUtf8(std::string_view text, std::string_view what);

}  // namespace tarvik::cli
