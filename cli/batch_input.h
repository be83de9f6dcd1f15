// SPDX-License-Identifier: Apache-2.0
// A batch file turned into the records to send: charset, header row, the
// recipients and message of each record, and each record's problem, before
// anything is sent.  Pure functions of bytes and options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"
#include "send/codepage.h"
#include "send/segments.h"

namespace tarvik::cli {

// The batch cannot be used at all (nothing is sent): what() says why, with
// a line number where there is one.
class EBatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --message / --message-file text in which "{column}" stands for the
// record's value of that column; "{{" and "}}" are literal braces.
class TMessageTemplate {
 public:
  // Throws EBatchError for a column the header lacks, or a brace that is
  // neither doubled nor part of "{name}".
  TMessageTemplate(std::string_view text, const std::vector<std::string>& header);
  // The size of the filled-in text, and the text written at `out`, which
  // has room for Size(fields) bytes.
  std::size_t Size(const std::vector<std::string_view>& fields) const;
  void FillAt(char* out, const std::vector<std::string_view>& fields) const;

 private:
  struct TPart {
    std::string Literal;
    std::size_t Column = 0;  // used when Literal is empty and IsColumn
    bool IsColumn = false;
  };
  std::vector<TPart> parts_;
  std::size_t literalBytes_ = 0;
};

// A record's texts lie elsewhere: for a batch that was read, in its TBatch.
struct TBatchRecord {
  std::size_t Line = 0;
  std::string_view Tel;      // as in the file, UTF-8
  std::string_view Message;  // the record's text, UTF-8
  std::string_view Problem;  // empty when the record can be sent
  TSmsSize Size{};      // the message as it goes out (MeasureRecords, batch_check.h)
  bool SendsAsIs = false;  // MeasureRecords: the message, trimmed, is what goes out
  bool Utf8 = false;       // ReadBatch: the message is known to be valid UTF-8
};

// The records of a batch file and the bytes their texts lie in: the
// file's text (a field as written is not copied) and the texts made from it
// (a message filled in from the template, a quoted field with its quotes
// undone, a record's problem) side by side in a few large blocks, rather
// than one allocation each.  The records may be moved out; the TBatch must
// outlive them.
class TBatch {
 public:
  std::vector<TBatchRecord> Records;

  // Room for `size` bytes, in place until the TBatch goes.
  char* Room(std::size_t size);
  // `text` copied into such room.
  std::string_view Keep(std::string_view text);
  // The text the records' messages may point into.
  const std::string& Text() const { return *text_; }
  void TakeText(std::string text) { text_ = std::make_unique<const std::string>(std::move(text)); }

 private:
  std::unique_ptr<const std::string> text_ = std::make_unique<const std::string>();
  std::vector<THugeBuffer> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t nextBlock_ = 64 * 1024;
};

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The file's bytes as UTF-8: a leading UTF-8 BOM (kUtf8Bom) dropped, then converted
// from `charset` when given (else checked to be UTF-8).  Throws EBatchError
// naming the first line that is not valid in the charset.
std::string BatchTextAsUtf8(std::string bytes, const std::optional<TCodePage>& charset);

// Every record of the CSV text (UTF-8) with its recipients and message.
// The header row names the columns (compared ignoring ASCII case and the
// spaces around them): "tel" is required; "message" gives each record's
// text unless `messageTemplate` is given, and the two together are an
// error.  A field longer than maxMessageBytes makes the batch unreadable;
// a record whose message comes out longer is invalid.  Throws EBatchError
// for a batch that cannot be read.  `checkedUtf8`: the text is known to be
// valid UTF-8 (BatchTextAsUtf8 checked it), so it is not checked again.
TBatch ReadBatch(std::string utf8,
                 const std::optional<std::string>& messageTemplate,
                 std::uint64_t maxMessageBytes = UINT64_MAX, bool checkedUtf8 = false);

}  // namespace tarvik::cli
