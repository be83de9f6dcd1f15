// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_check.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/huge_pages.h"
#include "cli/quiet_thread.h"
#include "send/send_core.h"
#include "send/utf8.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kContentKey = "content=";

// The least records of a part when a large batch's records are measured
// and fingerprinted on several threads (ForEachPart): a part's work takes
// a quarter of a millisecond or more, more than starting a thread may.
constexpr std::size_t kRecordsAPart = 16384;

// Whether the text holds CR or LF: sixteen bytes at a time (SSE2, which
// every x86-64 has), in one pass for both.
bool HasLineBreak(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; n >= 16; n -= 16, p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))) != 0) return true;
  }
#endif
  for (; n > 0; --n, ++p)
    if (*p == '\r' || *p == '\n') return true;
  return false;
}

// Whether a trimmed message goes out as it is: valid UTF-8 (checked unless
// known) with no line break to widen (the usual case).
bool GoesAsIs(std::string_view trimmed, bool knownUtf8 = false) {
  return !HasLineBreak(trimmed) && (knownUtf8 || utf8::IsValid(trimmed));
}

// The outgoing text of a message: the message itself, trimmed, when it
// goes as it is (without a copy), else built in `storage`.
std::string_view Outgoing(std::string_view message, std::string& storage) {
  const std::string_view trimmed = TrimControls(message);
  if (GoesAsIs(trimmed)) return trimmed;
  storage = OutgoingMessage(message);
  return storage;
}

// The same for a record, which MeasureRecords may have found to go as it is.
std::string_view Outgoing(const TBatchRecord& record, std::string& storage) {
  return record.SendsAsIs ? TrimControls(record.Message) : Outgoing(record.Message, storage);
}

// Eight bytes at a time, each word multiplied in: equal fingerprints are
// compared byte for byte anyway, so this only has to spread the sends.
std::uint64_t HashBytes(std::string_view bytes, std::uint64_t hash) {
  const auto mix = [&hash](std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 29;
  };
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  std::uint64_t tail = 0;
  if (n > 0 && bytes.size() >= 8) {
    // The last eight bytes, some of them mixed in already: one load, not a
    // copy of a varying length.
    std::memcpy(&tail, bytes.data() + bytes.size() - 8, 8);
    tail >>= 8 * (8 - n);
  } else {
    for (std::size_t k = 0; k < n; ++k) tail |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  }
  mix(tail ^ (std::uint64_t{bytes.size()} << 56));
  return hash;
}

std::size_t Fingerprint(std::string_view tel, std::string_view text) {
  return static_cast<std::size_t>(HashBytes(text, HashBytes(tel, 0x243F6A8885A308D3ULL)));
}

bool SameSend(const TBatchRecord& a, const TBatchRecord& b) {
  if (TrimControls(a.Tel) != TrimControls(b.Tel)) return false;
  std::string storageA, storageB;
  return Outgoing(a, storageA) == Outgoing(b, storageB);
}

}  // namespace

std::string OutgoingMessage(std::string_view message) {
  std::string line = ContentLine(message);
  assert(std::string_view(line).substr(0, kContentKey.size()) == kContentKey);
  line.erase(0, kContentKey.size());
  return line;
}

TSmsSize OutgoingSize(std::string_view message) {
  std::string storage;
  return CountSegmentsOfValid(Outgoing(message, storage));
}

void MeasureRecords(std::vector<TBatchRecord>& records) {
  const std::size_t parts = PartsFor(records.size(), kRecordsAPart);
  ForEachPart(records.size(), parts, [&records](std::size_t, std::size_t begin, std::size_t end) {
    std::string storage;
    for (std::size_t i = begin; i < end; ++i) {
      TBatchRecord& record = records[i];
      if (!record.Problem.empty()) continue;
      const std::string_view trimmed = TrimControls(record.Message);
      record.SendsAsIs = GoesAsIs(trimmed, record.Utf8);
      // Both valid UTF-8: the outgoing text has each malformed part replaced.
      if (!record.SendsAsIs) storage = OutgoingMessage(record.Message);
      record.Size = CountSegmentsOfValid(record.SendsAsIs ? trimmed : std::string_view(storage));
    }
  });
}

std::vector<TDuplicateGroup> FindDuplicates(const std::vector<TBatchRecord>& records,
                                            const TFingerprint& fingerprint) {
  // The fingerprints seen, in a table of record indexes + 1 (0: free) at
  // least twice as long as the records, probed in turn: only the records
  // whose fingerprint comes again are sorted, not every record.
  std::size_t slots = 16;
  while (slots < 2 * records.size()) slots *= 2;
  if (records.size() > UINT32_MAX - 1) slots = 0;
  // The fingerprints by record (invalid ones are never looked at), then the
  // table, in one zeroed buffer.
  const THugeBuffer buffer(records.size() * sizeof(std::uint64_t) + slots * sizeof(std::uint32_t));
  const std::span<std::uint64_t> prints(reinterpret_cast<std::uint64_t*>(buffer.Data()), records.size());
  const std::span<std::uint32_t> table(reinterpret_cast<std::uint32_t*>(prints.data() + prints.size()), slots);
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;  // fingerprint, index: those seen twice or more
  std::vector<bool> listed;  // by record: in keys already
  // Every fingerprint first, then the table: the slot of a record a few
  // ahead is fetched into the cache while this one's is probed, since a
  // large batch's table is far larger than the cache and each record's
  // slot is anywhere in it.
  const std::size_t parts = PartsFor(records.size(), kRecordsAPart);
  ForEachPart(records.size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::string storage;
    for (std::size_t i = begin; i < end; ++i) {
      const TBatchRecord& record = records[i];
      if (!record.Problem.empty()) continue;
      const std::string_view tel = TrimControls(record.Tel);
      const std::string_view text = Outgoing(record, storage);
      prints[i] = fingerprint ? fingerprint(tel, text) : Fingerprint(tel, text);
    }
  });
  // The slot from the fingerprint's high bits mixed once more: a test's
  // fingerprints may be small numbers.
  const auto slotOf = [slots](std::uint64_t print) {
    return static_cast<std::size_t>((print * 0x9E3779B97F4A7C15ULL) >> 32) & (slots - 1);
  };
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!table.empty() && i + kAhead < records.size()) __builtin_prefetch(&table[slotOf(prints[i + kAhead])]);
    if (!records[i].Problem.empty()) continue;
    const std::uint64_t print = prints[i];
    if (table.empty()) {  // more records than the table can name: all of them sorted
      keys.emplace_back(print, i);
      continue;
    }
    for (std::size_t slot = slotOf(print);; slot = (slot + 1) & (slots - 1)) {
      const std::uint32_t held = table[slot];
      if (held == 0) {
        table[slot] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (prints[held - 1] != print) continue;
      // A repeat: the first record of this fingerprint is listed once.
      if (listed.empty()) listed.resize(records.size());
      if (!listed[held - 1]) {
        listed[held - 1] = true;
        keys.emplace_back(print, held - 1);
      }
      keys.emplace_back(print, i);
      break;
    }
  }
  std::sort(keys.begin(), keys.end());

  std::vector<TDuplicateGroup> groups;
  for (std::size_t begin = 0; begin < keys.size();) {
    std::size_t end = begin + 1;
    while (end < keys.size() && keys[end].first == keys[begin].first) ++end;
    if (end - begin == 1) {  // a send of its own
      begin = end;
      continue;
    }
    // Equal fingerprints are nearly always equal sends; the few that are
    // not are sorted apart by comparing each with the first of a group.
    std::vector<std::size_t> rest;
    for (std::size_t k = begin; k < end; ++k) rest.push_back(keys[k].second);  // in file order
    while (rest.size() >= 2) {
      TDuplicateGroup group{{rest.front()}};
      std::vector<std::size_t> others;
      for (std::size_t k = 1; k < rest.size(); ++k) {
        if (SameSend(records[rest.front()], records[rest[k]])) group.Indexes.push_back(rest[k]);
        else others.push_back(rest[k]);
      }
      if (group.Indexes.size() >= 2) groups.push_back(std::move(group));
      rest = std::move(others);
    }
    begin = end;
  }
  std::sort(groups.begin(), groups.end(),
            [](const TDuplicateGroup& a, const TDuplicateGroup& b) { return a.Indexes.front() < b.Indexes.front(); });
  return groups;
}

std::size_t Repeats(const std::vector<TDuplicateGroup>& groups) {
  std::size_t repeats = 0;
  for (const TDuplicateGroup& group : groups) repeats += group.Indexes.size() - 1;
  return repeats;
}

void TSegmentTotal::Add(const TSmsSize& size, std::size_t line) {
  Segments += size.Segments;
  // The first in the file among equals, in whatever order the records end.
  if (LargestLine == 0 || size.Segments > Largest || (size.Segments == Largest && line < LargestLine)) {
    Largest = size.Segments;
    LargestLine = line;
  }
}

void TSegmentTotal::Add(const TSegmentTotal& other) {
  if (other.LargestLine == 0) return;
  Segments += other.Segments - other.Largest;
  Add(TSmsSize{.Segments = other.Largest}, other.LargestLine);
}

std::string TSegmentTotal::Summary() const {
  if (LargestLine == 0) return {};
  std::string text = "; ";
  text += std::to_string(Segments);
  text += Segments == 1 ? " SMS segment" : " SMS segments";
  text += ", the largest message ";
  text += std::to_string(Largest);
  text += " (line ";
  text += std::to_string(LargestLine);
  text += ')';
  return text;
}

}  // namespace tarvik::cli
