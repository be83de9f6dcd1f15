// SPDX-License-Identifier: Apache-2.0
#include "gateway/line_reader.h"

#include <algorithm>
#include <cstring>

#include "gateway/errors.h"

namespace tarvik {

// Serves a reply as lines or body bytes out of one buffer whose unread part runs from begin_ to
// end_. The read methods drain that part before Fill replaces it, so what follows a line's LF
// stays for the next call, whether line or body. After a Read of 0 bytes closed_ stays set and the
// source is not read again.
TLineReader::TLineReader(TByteSource& source)
    : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

bool TLineReader::Fill(int timeoutMs) {
  if (closed_) return false;
  const std::size_t n = source_.Read(buffer_.get(), kBufferSize, timeoutMs);
  begin_ = 0;
  end_ = n;
  if (n == 0) closed_ = true;
  return n != 0;
}

bool TLineReader::ReadLine(std::string& line, int timeoutMs) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !Fill(timeoutMs)) return false;
    const char* start = buffer_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - start) : avail;
    // Tested before the append, with the CR still counted: 16383 bytes and a CR pass, 16384 and a
    // CR throw.
    if (line.size() + take > kMaxLineLength) throw EMaxLineLengthExceeded();
    line.append(start, take);
    if (lf) {
      begin_ += take + 1;
      consumed_ += take + 1;
      // Looks at the collected line, not the buffer, so a CR that ended the previous fill is
      // dropped too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    begin_ = end_;
    consumed_ += take;
  }
}

std::uint64_t TLineReader::ReadBytes(TReplyBody& out, std::uint64_t count, int timeoutMs) {
  std::uint64_t got = 0;
  while (got < count) {
    if (begin_ == end_ && !Fill(timeoutMs)) break;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - got, end_ - begin_));
    out.Append(std::string_view(buffer_.get() + begin_, take));
    begin_ += take;
    consumed_ += take;
    got += take;
  }
  return got;
}

void TLineReader::ReadUntilClose(TReplyBody& out, int timeoutMs) {
  for (;;) {
    if (begin_ == end_ && !Fill(timeoutMs)) return;
    out.Append(std::string_view(buffer_.get() + begin_, end_ - begin_));
    consumed_ += end_ - begin_;
    begin_ = end_;
  }
}

}  // namespace tarvik
