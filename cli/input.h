// SPDX-License-Identifier: Apache-2.0
// The sender's local input: message files and standard input, read with
// read(2) in large blocks, so that every failure (a directory, an I/O
// error, a closed descriptor) becomes a EReadError with the system's
// reason instead of a stream state or an exception from the library.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The input passed its limit; it was not read further.  what() names the
// input, the limit and what raises it.
class EInputTooLarge : public EReadError {
 public:
  using EReadError::EReadError;
};

// How much an input may hold, so that endless input (/dev/zero, a pipe that
// never ends) ends in a message instead of taking all memory.
struct TReadLimit {
  std::uint64_t MaxBytes = UINT64_MAX;
  // The longest run of bytes without a line break (LF or CR).
  std::uint64_t MaxLineBytes = UINT64_MAX;
  // Said after the limit in the message, such as "[limits] max_message_bytes
  // in the settings raises it".
  std::string Raise;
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
  // is at its end.  Throws EInputTooLarge when more than maxBytes come
  // before the line end.
  std::optional<std::string> ReadLine(std::size_t maxBytes = SIZE_MAX);
  // Everything from here to the end.  Throws EInputTooLarge.
  std::string ReadAll(const TReadLimit& limit = {});

  int Fd() const { return fd_; }

 private:
  bool Fill();  // one more block; false at the end

  int fd_;
  std::string name_;
  std::string buffer_;
  std::size_t pos_ = 0;  // buffer_ before it is handed out already (and wiped)
  std::size_t block_;  // the next read's size (see NextBlock)
  bool end_ = false;
};

// The whole file.  what: the file as the errors call it, such as
// "the message file 'x'".  Throws EReadError (EInputTooLarge past the
// limit).
std::string ReadFile(const std::string& path, const std::string& what, const TReadLimit& limit = {});

// A message file's text, or standard input's for "-", at most maxBytes; a
// read failure is a EUsageError (the user's to mend, nothing sent).
std::string ReadMessageFile(const std::string& path, TFdReader& in, std::uint64_t maxBytes);

// The limits of a message and of a batch file (whose lines may be a
// message and 64 KiB more), for ReadFile and ReadAll.
TReadLimit MessageLimit(std::uint64_t maxBytes);
TReadLimit BatchLimit(std::uint64_t maxBytes, std::uint64_t maxMessageBytes);

// Text the user typed or piped in, in `terminal`'s charset (none: already
// UTF-8), as UTF-8; the text given up is wiped, since it may be the
// password.  Throws EUsageError naming `what` when it is not valid there.
std::string FromTerminal(std::string text, const std::optional<TCodePage>& terminal,
                         std::string_view what);

// Throws EUsageError naming `what` unless `text` is valid UTF-8.
void RequireUtf8(std::string_view text, std::string_view what);

}  // namespace tarvik::cli
