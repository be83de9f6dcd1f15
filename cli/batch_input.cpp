// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/huge_pages.h"
#include "base/text.h"
#include "cli/csv.h"
#include "send/send_core.h"
#include "send/utf8.h"

namespace tarvik::cli {
namespace {

// Turns the bytes of a batch file into records. BatchTextAsUtf8 makes them UTF-8, and ReadBatch
// moves that text into a TBatch and goes through its CSV rows: the first row fixes the columns
// and, where a template is given, builds the TMessageTemplate; each later row becomes a record.
// Records hold views into the text or into the TBatch's blocks, so they are good only while that
// TBatch lives. A fault of the whole file is thrown as EBatchError, while a fault of one record
// goes into its Problem and reading goes on.
std::string ColumnKey(std::string_view name) {
  return text::ToLowerAscii(text::Trim(name));
}

std::size_t LineAt(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

constexpr std::size_t kLargestBlock = std::size_t{8} << 20;

}  // namespace

// Hands out the current block front to back. When a request does not fit, the rest of that block
// stays unused and a new one is taken. The room has no alignment beyond that of char.
char* TBatch::Room(std::size_t size) {
  if (size > left_) {
    // The first block is small, so that a small batch takes little; then
    // blocks of whole 2 MiB pages, aligned, so that all of them can be
    // backed by such pages, growing to kLargestBlock so that a large batch
    // takes few; a message larger than that has its own.
    const std::size_t block = std::max(size, nextBlock_);
    // From 64 KiB the sizes go to 2 MiB, 4 MiB, 8 MiB and stay there. The step is taken even when
    // the block at hand was sized by a larger request.
    nextBlock_ = nextBlock_ < kHugePageBytes ? kHugePageBytes : std::min(nextBlock_ * 2, kLargestBlock);
    blocks_.emplace_back(block, THugeBuffer::TFill::Nothing);
    free_ = blocks_.back().Data();
    left_ = block;
  }
  char* room = free_;
  free_ += size;
  left_ -= size;
  return room;
}

std::string_view TBatch::Keep(std::string_view text) {
  // Nothing is taken for an empty text, and memcpy is not reached with what may be a null pointer.
  if (text.empty()) return {};
  char* room = Room(text.size());
  std::memcpy(room, text.data(), text.size());
  return {room, text.size()};
}

// One pass from left to right, gathering literal text until a column or the end: "Hi {name},
// {{ok}}" gives the parts "Hi ", the column and ", {ok}", with literalBytes_ at 3 + 6 = 9.
TMessageTemplate::TMessageTemplate(std::string_view text, const std::vector<std::string>& header) {
  std::string literal;
  const auto flush = [&] {
    if (literal.empty()) return;
    literalBytes_ += literal.size();
    parts_.push_back({std::move(literal), 0, false});
    // A string that was moved from has no specified content, so it is emptied before more is
    // appended.
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Doubled braces are tested before single ones, so "{{{a}}}" reads as a literal '{', the
    // column a and a literal '}'.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    if (c == '}') throw EBatchError("the message has a lone '}' (write '}}' for a brace)");
    if (c != '{') {
      const std::size_t next = text.find_first_of("{}", i);
      const std::size_t end = next == std::string_view::npos ? text.size() : next;
      literal.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    const std::size_t nextOpen = text.find('{', i + 1);
    // npos is the largest value, so without a further '{' the comparison is false. In "{a{b}" the
    // next '{' at 2 comes before the '}' at 4, and the text is refused.
    if (close == std::string_view::npos || nextOpen < close)
      throw EBatchError("the message has a '{' without its '}' (write '{{' for a brace)");
    const std::string_view name = text.substr(i + 1, close - i - 1);
    // header.size() stands for "not found", being one past the last valid index.
    std::size_t column = header.size();
    for (std::size_t k = 0; k < header.size(); ++k)
      if (ColumnKey(header[k]) == ColumnKey(name)) column = k;
    if (column == header.size())
      throw EBatchError("the message names the column {" + std::string(name) +
                        "}, which the batch file's header row does not have");
    // The literal before the column has to become a part first, since FillAt joins the parts in
    // their order.
    flush();
    parts_.push_back({std::string(), column, true});
    i = close + 1;
  }
  flush();
}

// Must count just what FillAt writes, since the caller takes room of this size; a column past the
// record's fields adds nothing in either.
std::size_t TMessageTemplate::Size(const std::vector<std::string_view>& fields) const {
  std::size_t size = literalBytes_;
  for (const TPart& part : parts_)
    if (part.IsColumn && part.Column < fields.size()) size += fields[part.Column].size();
  return size;
}

void TMessageTemplate::FillAt(char* at, const std::vector<std::string_view>& fields) const {
  for (const TPart& part : parts_) {
    const std::string_view piece = !part.IsColumn                ? std::string_view(part.Literal)
                                   : part.Column < fields.size() ? fields[part.Column]
                                                                 : std::string_view();
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
}

std::string BatchTextAsUtf8(std::string bytes, const std::optional<TCodePage>& charset) {
  // Left in, the mark would become part of the first column's name.
  if (bytes.starts_with(kUtf8Bom)) bytes.erase(0, kUtf8Bom.size());
  if (!charset || charset->IsUtf8Compatible()) {
    // The length of the valid start doubles as the position of the first bad byte, from which
    // LineAt gets the line.
    if (const std::size_t valid = utf8::ValidPrefix(bytes); valid != bytes.size())
      throw EBatchError("line " + std::to_string(LineAt(bytes, valid)) +
                        ": not valid UTF-8 (--batch-charset names another charset)");
    return bytes;
  }
  if (std::optional<std::string> utf8 = charset->ToUtf8(bytes)) return std::move(*utf8);
  // Find the first line that does not convert, for the message.
  std::size_t line = 1;
  // Each piece runs through its LF, and the count goes up only after a piece has converted, so the
  // break leaves the number of the failing line.
  for (std::size_t pos = 0; pos < bytes.size(); ++line) {
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
    if (!charset->ToUtf8(std::string_view(bytes).substr(pos, end - pos))) break;
    pos = end;
  }
  throw EBatchError("line " + std::to_string(line) + ": not valid " + charset->Name());
}

TBatch ReadBatch(std::string text, const std::optional<std::string>& messageTemplate,
                 std::uint64_t maxMessageBytes, bool checkedUtf8) {
  TBatch batch;
  // The move comes before any view is taken: a short string keeps its bytes inside the object, so
  // views of the parameter would not follow them.
  batch.TakeText(std::move(text));
  const std::string_view utf8 = batch.Text();
  // The records are taken as the CSV reader goes; a fault of the header row
  // is told only once the whole file has been read, so that a malformed
  // file is named as such first.
  bool seenHeader = false;
  std::optional<EBatchError> headerError;
  std::size_t headerLine = 0, columns = 0;
  std::optional<std::size_t> telColumn, messageColumn;
  std::optional<TMessageTemplate> filler;
  std::vector<TBatchRecord>& records = batch.Records;
  // Every message is made of the text's fields (cut at ASCII bytes) and
  // the template's parts (the same), so it is valid UTF-8 when both are:
  // checked here once rather than for each message.
  const bool utf8Messages =
      (checkedUtf8 || utf8::IsValid(utf8)) && (!messageTemplate || utf8::IsValid(*messageTemplate));

  const auto takeHeader = [&](const TCsvRow& row) {
    // Copied, because the header names are needed as strings by the template and the row's storage
    // is reused.
    const std::vector<std::string> header(row.Fields.begin(), row.Fields.end());
    headerLine = row.Line;
    columns = header.size();
    for (std::size_t k = 0; k < header.size(); ++k) {
      const std::string key = ColumnKey(header[k]);
      // Names are compared by key, so "Tel" and " tel " clash, and so do two empty names.
      for (std::size_t j = 0; j < k; ++j)
        if (ColumnKey(header[j]) == key)
          throw EBatchError("line " + std::to_string(row.Line) + ": the column '" +
                            std::string(text::Trim(header[k])) + "' appears twice in the header row");
      if (key == "tel") telColumn = k;
      if (key == "message") messageColumn = k;
    }
    if (!telColumn)
      throw EBatchError("the header row has no 'tel' column for the recipients (line " +
                        std::to_string(headerLine) + ")");
    if (messageColumn && messageTemplate)
      throw EBatchError("the batch file has a 'message' column, so --message and --message-file "
                        "are not used; give one or the other");
    if (!messageColumn && !messageTemplate)
      throw EBatchError("the batch file has no 'message' column: give the text with --message or "
                        "--message-file");
    // Throws for a column the header lacks, which is then held back like the other header faults.
    if (messageTemplate) filler.emplace(*messageTemplate, header);
  };
  // A field as written stays where it is in the text; one the CSV reader
  // put together (a quote written twice) is copied out of the reader's
  // storage, which the next record reuses.
  const auto textAt = reinterpret_cast<std::uintptr_t>(utf8.data());
  // Compares addresses as integers, since ordering pointers into different objects is unspecified.
  // With 50 bytes of text at 1000, a field at 1010 stays a view, and one at 5000 is copied.
  const auto keep = [&](std::string_view field) {
    const auto at = reinterpret_cast<std::uintptr_t>(field.data());
    return at >= textAt && at + field.size() <= textAt + utf8.size() ? field : batch.Keep(field);
  };
  const auto takeRecord = [&](const TCsvRow& row) {
    TBatchRecord& record = records.emplace_back();
    record.Line = row.Line;
    record.Utf8 = utf8Messages;
    // The record still gets whatever recipient and message it has, but this Problem stands, as the
    // later checks run only when there is none.
    if (row.Fields.size() != columns) {
      record.Problem = batch.Keep("the record has " + std::to_string(row.Fields.size()) +
                                  " fields, the header row " + std::to_string(columns));
    }
    if (filler) {
      const std::size_t size = filler->Size(row.Fields);
      char* room = batch.Room(size);
      filler->FillAt(room, row.Fields);
      record.Message = std::string_view(room, size);
    } else if (*messageColumn < row.Fields.size()) {
      record.Message = keep(row.Fields[*messageColumn]);
    }
    if (*telColumn < row.Fields.size()) record.Tel = keep(row.Fields[*telColumn]);
    // Emptiness is judged without surrounding controls, but the limit applies to the untrimmed
    // bytes: with a limit of 160, 160 bytes pass and 161 do not.
    if (record.Problem.empty()) {
      if (TrimControls(record.Tel).empty()) record.Problem = "the recipient is empty";
      else if (TrimControls(record.Message).empty()) record.Problem = "the message is empty";
      else if (record.Message.size() > maxMessageBytes)
        record.Problem = batch.Keep("the message is longer than " + std::to_string(maxMessageBytes) +
                                    " bytes (max_message_bytes under [limits] in the settings)");
    }
  };

  // At most one record a line.
  std::size_t lines = 1;
  for (std::size_t at = 0; at < utf8.size(); ++lines) {
    const void* lf = std::memchr(utf8.data() + at, '\n', utf8.size() - at);
    if (!lf) break;
    at = static_cast<std::size_t>(static_cast<const char*>(lf) - utf8.data()) + 1;
  }
  records.reserve(lines);
  // Comes after reserve, which settles where the storage lies, and before the records are written
  // into it.
  AskForHugePages(records.data(), lines * sizeof(TBatchRecord));
  try {
    ForEachCsvRecord(utf8, [&](const TCsvRow& row) {
      // After a header fault the remaining rows are still parsed for CSV errors, but not taken:
      // takeRecord relies on the columns that takeHeader found.
      if (headerError) return;
      if (seenHeader) return takeRecord(row);
      seenHeader = true;
      try {
        takeHeader(row);
      } catch (const EBatchError& e) {
        headerError = e;
      }
    }, maxMessageBytes);
  } catch (const ECsvError& e) {
    throw EBatchError(e.what());
  }
  if (!seenHeader) throw EBatchError("the batch file is empty: it needs a header row naming the columns");
  if (headerError) throw *headerError;
  return batch;
}

}  // namespace tarvik::cli
