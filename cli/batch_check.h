// SPDX-License-Identifier: Apache-2.0
// What a batch costs and what it would send twice, known before anything is
// sent: each record's message measured in SMS segments, and the records
// that send the same text to the same recipients.  Pure functions of the
// records.
//
// Strategy: a message is measured as it goes to the gateway (the content
// line's text: trimmed, line breaks as CR LF), since that is what the
// network splits.  Duplicates are found by a hash of the recipients (as
// written, trimmed) and that text, each group of equal hashes then
// compared byte for byte, so that a large batch is never held a second
// time.  Invalid records send nothing and take part in neither.  The
// journal plays no part: a record sent by an earlier run of the same batch
// still reaches its recipients twice if the file repeats it, so the file
// is judged as a whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/batch_input.h"
#include "send/segments.h"

namespace tarvik::cli {

// The message as the gateway gets it: the content line's text.
std::string OutgoingMessage(std::string_view message);
// Its characters, encoding and segments.
TSmsSize OutgoingSize(std::string_view message);

// Sets each valid record's Size (a large batch's on several threads).
void MeasureRecords(std::vector<TBatchRecord>& records);

// Records that send one text to one set of recipients, in file order.
struct TDuplicateGroup {
  std::vector<std::size_t> Indexes;  // into the records, at least two
  bool operator==(const TDuplicateGroup&) const = default;
};

// The groups, ordered by their first record.  `fingerprint` hashes the
// recipients and the outgoing text (a test's stands in for the real one);
// for a large batch it is called on several threads at once.
using TFingerprint = std::function<std::size_t(std::string_view tel, std::string_view text)>;
std::vector<TDuplicateGroup> FindDuplicates(const std::vector<TBatchRecord>& records,
                                            const TFingerprint& fingerprint = {});
// The records beyond the first of each group: the messages that would
// reach their recipients again.
std::size_t Repeats(const std::vector<TDuplicateGroup>& groups);

// The SMS segments of a set of records, as the summary gives them.
struct TSegmentTotal {
  std::size_t Segments = 0;
  std::size_t Largest = 0;      // the most segments of one message
  std::size_t LargestLine = 0;  // its line (the first such); 0: no message
  void Add(const TSmsSize& size, std::size_t line);
  void Add(const TSegmentTotal& other);  // other's messages counted too
  // "; 5 SMS segments, the largest message 2 (line 7)", or nothing when
  // no message was counted.
  std::string Summary() const;
};

}  // namespace tarvik::cli
