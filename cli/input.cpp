// SPDX-License-Identifier: Apache-2.0
#include "cli/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cli/options.h"
#include "base/huge_pages.h"
#include "base/wipe.h"
#include "send/fd.h"
#include "send/utf8.h"

namespace tarvik::cli {
namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr std::size_t kFirstBlock = 4096;

// The size of an input's next read, when nothing says how much is to
// come: a page first, twice that each time after, up to a block.  A
// password line or a small file then costs a page or two of fresh memory
// (see ReadBlock), not a block's 16.
std::size_t NextBlock(std::size_t& next) {
  const std::size_t want = next;
  next = std::min(next * 2, kBlock);
  return want;
}

[[noreturn]] void Fail(const std::string& what, int err) {
  throw EReadError("cannot read " + what + ": " + std::strerror(err));
}

std::string Bytes(std::uint64_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// what: "the message file 'x' is larger than 16 MiB", "... has a line
// longer than ...".
[[noreturn]] void Refuse(const std::string& what, const std::string& fault, const std::string& raise) {
  throw EInputTooLarge(what + " " + fault + (raise.empty() ? std::string() : "; " + raise));
}

// Checks what `bytes` holds against `limit`; `run` is the length of the run
// without a line break before `from`, carried from block to block.
void Check(std::string_view bytes, std::size_t from, std::uint64_t& run, const TReadLimit& limit,
           const std::string& what) {
  if (bytes.size() > limit.MaxBytes) Refuse(what, "is larger than " + Bytes(limit.MaxBytes), limit.Raise);
  if (limit.MaxLineBytes == UINT64_MAX) return;
  for (std::size_t i = from; i < bytes.size();) {
    const void* next = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
    const std::size_t end = next ? static_cast<std::size_t>(static_cast<const char*>(next) - bytes.data())
                                 : bytes.size();
    // A lone CR ends a line too (old spreadsheets); rare, so looked for
    // only in a run that would be too long.
    std::size_t cr = i;
    while (run + (end - i) > limit.MaxLineBytes) {
      const void* at = std::memchr(bytes.data() + cr, '\r', end - cr);
      if (!at) Refuse(what, "has a line longer than " + Bytes(limit.MaxLineBytes), limit.Raise);
      cr = static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data()) + 1;
      run = 0;
      i = cr;
    }
    run += end - i;
    if (!next) return;
    run = 0;
    i = end + 1;
  }
}

// Appends what one read of up to `want` bytes from fd gives; returns the
// bytes read, 0 at the end.  The room is zero-filled first: fresh memory,
// a page fault for each page, so that a read asks for no more than it
// may get (see NextBlock).
std::size_t ReadBlock(int fd, std::string& into, const std::string& what, std::size_t want) {
  const std::size_t old = into.size();
  into.resize(old + want);
  for (;;) {
    const ssize_t n = read(fd, into.data() + old, want);
    if (n >= 0) {
      into.resize(old + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      const int err = errno;
      into.resize(old);
      Fail(what, err);
    }
  }
}

// A line as a string on the heap, never in the string's small inline
// buffer, which a move copies and leaves behind: the line may be a password.
std::string Secret(std::string_view bytes) {
  std::string line;
  AppendSecret(line, bytes);
  return line;
}

}  // namespace

TFdReader::TFdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)), block_(kFirstBlock) {}

TFdReader::~TFdReader() { Wipe(buffer_); }

bool TFdReader::Fill() {
  if (end_) return false;
  // What was handed out goes first, so that the buffer holds only the rest.
  if (pos_ > 0) {
    Wipe(buffer_.data(), pos_);
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // A line read in pieces (a password piped or typed slowly) may have to
  // move to a larger buffer: the old one is wiped, not freed with it.
  const std::size_t want = NextBlock(block_);
  ReserveSecret(buffer_, buffer_.size() + want);
  if (ReadBlock(fd_, buffer_, name_, want) == 0) end_ = true;
  return !end_;
}

std::optional<std::string> TFdReader::ReadLine(std::size_t maxBytes) {
  std::size_t scanned = pos_;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned);
    // A CR LF's CR counts as the line end, not as a byte of the line.
    const std::size_t length = (lf == std::string::npos ? buffer_.size() : lf) - pos_;
    if (length > maxBytes && !(length == maxBytes + 1 && lf != std::string::npos && buffer_[lf - 1] == '\r')) {
      Wipe(buffer_.data() + pos_, buffer_.size() - pos_);
      pos_ = buffer_.size();
      throw EInputTooLarge("the first line of " + name_ + " is longer than " + Bytes(maxBytes));
    }
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      std::string line = Secret(std::string_view(buffer_).substr(pos_, end - pos_));
      Wipe(buffer_.data() + pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      return line;
    }
    scanned = buffer_.size() - pos_;  // Fill moves the rest to the front
    if (!Fill()) break;
  }
  if (pos_ == buffer_.size()) return std::nullopt;
  // A last line without its line end.
  std::size_t end = buffer_.size();
  if (buffer_[end - 1] == '\r') --end;
  std::string line = Secret(std::string_view(buffer_).substr(pos_, end - pos_));
  Wipe(buffer_.data() + pos_, buffer_.size() - pos_);
  pos_ = buffer_.size();
  return line;
}

std::string TFdReader::ReadAll(const TReadLimit& limit) {
  std::uint64_t run = 0;
  Check(std::string_view(buffer_).substr(pos_), 0, run, limit, name_);
  for (std::size_t from = buffer_.size() - pos_; Fill(); from = buffer_.size()) {
    Check(buffer_, from, run, limit, name_);
  }
  // The part handed out already (the password line) goes; the rest is
  // handed over as it is, without a copy.
  Wipe(buffer_.data(), pos_);
  buffer_.erase(0, pos_);
  pos_ = 0;
  return std::move(buffer_);
}

std::string ReadFile(const std::string& path, const std::string& what, const TReadLimit& limit) {
  TFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) Fail(what, errno);
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) Fail(what, errno);
  if (S_ISDIR(st.st_mode)) Fail(what, EISDIR);
  std::string bytes;
  std::size_t expected = 0;
  // Room for the read that finds the end (a page) and for the message to
  // grow in place (behind "content=", line breaks widened): reserved, not
  // touched, so it costs no memory until used, and the text is never
  // copied to grow.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit.MaxBytes)
      Refuse(what, "is larger than " + Bytes(limit.MaxBytes), limit.Raise);
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.reserve(size + size / 4 + kFirstBlock + 64);
    AskForHugePages(bytes.data(), bytes.capacity());
    expected = size;
  }
  std::uint64_t run = 0;
  // A regular file's own size is read first, then whatever it grew by.
  std::size_t block = kFirstBlock;
  const auto next = [&] {
    return bytes.size() < expected ? std::min(kBlock, expected - bytes.size()) : NextBlock(block);
  };
  for (std::size_t from = 0; ReadBlock(fd.Get(), bytes, what, next()) > 0; from = bytes.size()) {
    Check(bytes, from, run, limit, what);
  }
  return bytes;
}

TReadLimit MessageLimit(std::uint64_t maxBytes) {
  return {maxBytes, UINT64_MAX, "max_message_bytes under [limits] in the settings raises the limit"};
}

TReadLimit BatchLimit(std::uint64_t maxBytes, std::uint64_t maxMessageBytes) {
  constexpr std::uint64_t kOtherFields = 64 * 1024;
  return {maxBytes, maxMessageBytes > UINT64_MAX - kOtherFields ? UINT64_MAX : maxMessageBytes + kOtherFields,
          "max_batch_bytes and max_message_bytes under [limits] in the settings raise the limits"};
}

std::string ReadMessageFile(const std::string& path, TFdReader& in, std::uint64_t maxBytes) {
  try {
    return path == "-" ? in.ReadAll(MessageLimit(maxBytes)) : ReadFile(path, "the message file '" + path + "'", MessageLimit(maxBytes));
  } catch (const EReadError& e) {
    throw EUsageError(e.what());
  }
}

std::string FromTerminal(std::string text, const std::optional<TCodePage>& terminal,
                         std::string_view what) {
  if (!terminal) return text;
  std::optional<std::string> utf8 = terminal->ToUtf8(text);
  Wipe(text);
  if (!utf8) throw EUsageError(std::string(what) + " is not valid " + terminal->Name());
  return std::move(*utf8);
}

void RequireUtf8(std::string_view text, std::string_view what) {
  if (!utf8::IsValid(text)) throw EUsageError(std::string(what) + " is not valid UTF-8");
}

}  // namespace tarvik::cli
