// SPDX-License-Identifier: Apache-2.0
// The batch journal: what happened to each record, durable before the
// effect, so that a run killed at any instant can be resumed without
// sending a message twice or skipping one silently.
//
// Strategy: an append-only file of small records, each
// [CRC-32C of type and payload, 4 bytes LE][payload length, 4 bytes LE]
// [type, 1 byte][payload].  The first record names the batch (the MD5 of
// its bytes and their count), so a journal is never applied to another
// file.  Each record is appended with one write(); a crash can leave only
// the last one torn (cut short, or zero bytes where the file grew), which
// the reader detects by its length or checksum and ignores, and the writer
// cuts off before appending.  A bad record followed by more data is damage,
// not a torn write, and the journal is refused.
//
// Per batch record (known by its line number) the journal holds "intent"
// (written and flushed before the request's first byte), then one outcome:
// sent (with the reply body), not sent, or uncertain.  The last entry of a
// line wins, so a rerun that sends a record again appends a new intent.
// An intent without an outcome means the request may have gone out.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvik::cli {

// The journal cannot be used (it belongs to another batch, it is damaged,
// or it is not a journal): nothing is sent.
class EJournalRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writing the journal failed: the run stops starting records.
class EJournalWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TBatchDigest = std::array<std::uint8_t, 16>;

struct TBatchIdentity {
  TBatchDigest Digest{};
  std::uint64_t Size = 0;
  bool operator==(const TBatchIdentity&) const = default;
};
TBatchIdentity IdentifyBatch(std::string_view bytes);

enum class TEntryKind : std::uint8_t { Intent = 2, Sent = 3, NotSent = 4, Uncertain = 5 };

struct TJournalEntry {
  TEntryKind Kind = TEntryKind::Intent;
  std::uint64_t Line = 0;
  std::string Text;  // Sent: the reply body; NotSent, Uncertain: the failure message
  bool operator==(const TJournalEntry&) const = default;
};

// CRC-32C (Castagnoli), as LevelDB's log uses.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

// The bytes of one journal record.
std::string EncodeHeader(const TBatchIdentity& batch);
std::string EncodeEntry(const TJournalEntry& entry);

struct TJournalScan {
  std::optional<TBatchIdentity> Batch;  // none: the file holds no whole header
  std::vector<TJournalEntry> Entries;
  std::size_t ValidBytes = 0;  // whole records up to here; anything after is torn
};

// Reads journal bytes.  A torn last record is left out (ValidBytes ends
// before it).  Throws EJournalRefused for damage before the end or bytes
// that are not a journal.
TJournalScan ScanJournal(std::string_view bytes);

// Each line's last entry.
std::map<std::uint64_t, TJournalEntry> LastEntries(const std::vector<TJournalEntry>& entries);

// The journal file of one run, for appending from several threads.
class TJournal {
 public:
  // Opens `path` (creating it, with its header, flushed together with its
  // folder) for the batch `batch`, and takes an exclusive lock on it so that
  // two runs never share one.  Throws EJournalRefused when it belongs to
  // another batch, is damaged or is locked; EJournalWriteError when it
  // cannot be opened or written.
  TJournal(const std::string& path, const TBatchIdentity& batch);
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // What earlier runs recorded, as read when opening.
  const std::vector<TJournalEntry>& Earlier() const { return earlier_; }
  bool Created() const { return created_; }

  // Appends the entry and returns once it is on disk.  Throws
  // EJournalWriteError.
  void Append(const TJournalEntry& entry);
  // The two halves of Append: the entry is written at once (its number
  // returned; the flusher takes it to disk as soon as it can) and waited
  // for later, so that other work overlaps the flush.
  std::uint64_t Write(const TJournalEntry& entry);
  void WaitDurable(std::uint64_t sequence);
  // Waits until everything written so far is on disk.
  void Flush();
  // Told, on the flusher's thread, each time entries up to a number are on
  // disk, before any WaitDurable for them returns.  Set before the first
  // Write.
  std::function<void(std::uint64_t)> OnDurable;

 private:
  void WriteAll(std::string_view bytes);
  void Flusher();

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  std::vector<TJournalEntry> earlier_;

  // Group commit: one flusher thread takes everything written so far to
  // disk with one fdatasync, again and again while there is more, so that
  // entries written meanwhile by other threads share the next flush.
  std::mutex mutex_;
  std::condition_variable written_cv_, durable_cv_;
  std::uint64_t written_ = 0;  // entries written so far
  std::uint64_t durable_ = 0;  // entries known to be on disk
  bool stop_ = false;
  std::string failure_;  // a failed write or flush: every later append fails
  std::thread flusher_;
};

}  // namespace tarvik::cli
