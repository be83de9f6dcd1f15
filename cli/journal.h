// SPDX-License-Identifier: Apache-2.0
// The batch journal: what happened to each record, durable before the
// effect, so that a run killed at any instant can be resumed without
// sending a message twice or skipping one silently.
//
// The file is an append-only list of records, each
//   [CRC-32C, 4 bytes LE][payload length, 4 bytes LE][type, 1 byte]
//   [sequence number, 8 bytes LE][payload]
// the checksum covering everything after it.  Record 0 is the header: it
// names the batch (the MD5 of its bytes and their count), so that a journal
// is never applied to another file.  The records are numbered 0, 1, 2, ...
// in file order.  (Journals of the first version, whose records have no
// number and whose checksum covers only type and payload, are still read
// and appended to in their own layout.)
//
// Each record is appended with one write(), and nothing is written after a
// failed write, so a crash can leave only the tail torn: cut short, or zero
// bytes where the file grew before its data reached the disk.  A record
// that is cut short or fails its checksum is a torn tail only when no whole
// record follows it anywhere in the rest of the file; otherwise it is
// damage, and the journal is refused (EJournalDamaged), since records after
// it may be what made a request safe to send.  The reader drops a torn tail
// and the next run cuts it off before appending.
//
// Per batch record (known by its line number) the journal holds "intent"
// (durable before the request's first byte), then one outcome: sent (with
// the reply body), not sent, or uncertain.  The last entry of a line wins,
// so a rerun that sends a record again appends a new intent.  An intent
// without an outcome means the request may have gone out.  Each run that
// writes an entry first writes a run record: the batch file's name, its
// number of records and the time.
//
// Flushes: a writer waiting for its intent takes everything written so far
// to disk with one fdatasync, unless a flush runs, whose end it waits for
// (group commit: every intent written while a flush runs shares the next
// one).  The end of a flush lets every writer it served go at once, none
// taking the writer's lock; the writer that made it then tells the caller
// what is on disk (OnDurable).  An outcome is not flushed for itself: it
// rides with the next flush, that of the next intent or the end of the
// run, so one exchange at a time costs exactly one flush per record, and
// starts no thread.  With exchanges side by side a flusher thread starts
// each flush as soon as an intent is written, while its exchange connects,
// and the next as soon as one ends, and a teller thread tells the caller,
// so that no request waits for the report lines; the run starts them out
// of the way of its first exchanges, and until they run the writers do
// their work.  (Flushes side by side do not help: the disk takes them one
// after the other, and each of them costs a write of its pages and a cache
// flush, so that two at once take nearly twice as long as one.)
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// A record before the end that does not check out, with a whole record
// after it: not the trace of an interrupted write.
class EJournalDamaged : public EJournalRefused {
 public:
  EJournalDamaged(const std::string& what, std::size_t offset) : EJournalRefused(what), offset_(offset) {}
  // Where the damage starts; everything before it is whole.
  std::size_t Offset() const { return offset_; }

 private:
  std::size_t offset_;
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
// The same for a file whose bytes are `head` followed by `rest`.
TBatchIdentity IdentifyBatch(std::string_view head, std::string_view rest);

enum class TEntryKind : std::uint8_t { Intent = 2, Sent = 3, NotSent = 4, Uncertain = 5 };

struct TJournalEntry {
  TEntryKind Kind = TEntryKind::Intent;
  std::uint64_t Line = 0;
  std::string Text;  // Sent: the reply body; NotSent, Uncertain: the failure message
  bool operator==(const TJournalEntry&) const = default;
};

// What a run wrote about itself before its first entry.
struct TJournalRun {
  std::string BatchFile;       // as an absolute name; empty for standard input
  std::uint64_t Records = 0;   // the records of the batch file
  std::int64_t Started = 0;    // seconds since 1970 (UTC)
  std::size_t FirstEntry = 0;  // read back: the index of the run's first entry
  bool operator==(const TJournalRun&) const = default;
};

// CRC-32C (Castagnoli), as LevelDB's log uses.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

constexpr int kJournalVersion = 2;

// The bytes of one journal record, as the writer lays them out.
std::string EncodeHeader(const TBatchIdentity& batch, int version = kJournalVersion);
std::string EncodeEntry(const TJournalEntry& entry, std::uint64_t sequence, int version = kJournalVersion);
std::string EncodeRun(const TJournalRun& run, std::uint64_t sequence);

struct TJournalScan {
  int Version = 0;                      // 0: the file holds no whole header
  std::optional<TBatchIdentity> Batch;  // from the header
  std::vector<TJournalEntry> Entries;
  std::vector<TJournalRun> Runs;
  std::uint64_t Records = 0;   // whole records, the header counted: the next record's number
  std::size_t ValidBytes = 0;  // whole records up to here; anything after is torn
};

// Reads journal bytes.  A torn tail is left out (ValidBytes ends before
// it).  Throws EJournalDamaged for damage before the end and
// EJournalRefused for records this version does not know.  A file whose
// first record is not a whole header scans as no header (Version 0).
TJournalScan ScanJournal(std::string_view bytes);

// The records of a scan written out again: the bytes up to ValidBytes.
std::string EncodeJournal(const TJournalScan& scan);

// Each line's last entry.
std::map<std::uint64_t, TJournalEntry> LastEntries(const std::vector<TJournalEntry>& entries);

// An entry read where it lies.
struct TJournalEntryView {
  TEntryKind Kind = TEntryKind::Intent;
  std::uint64_t Line = 0;
  std::string_view Text;
};

// Entries in journal order, read in place: from a list of entries, or from
// the whole, checked records of a journal's bytes (the records after the
// header), so that a long journal is not held a second time as entries.
// A view: what it reads must outlive it and the texts it hands out.
class TJournalEntries {
 public:
  TJournalEntries() = default;
  TJournalEntries(const std::vector<TJournalEntry>& list) : list_(&list), size_(list.size()) {}  // NOLINT: a view
  // `records`: whole records of a journal of `version`, checked by
  // ScanJournal, `count` of them entries.
  TJournalEntries(std::string_view records, int version, std::size_t count);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls take(const TJournalEntryView&) for each entry, in order.
  template <typename TTake>
  void ForEach(TTake&& take) const {
    TJournalEntryView entry;
    for (std::size_t cursor = 0; Next(cursor, entry);) take(entry);
  }
  std::vector<TJournalEntry> ToVector() const;

 private:
  bool Next(std::size_t& cursor, TJournalEntryView& entry) const;

  const std::vector<TJournalEntry>* list_ = nullptr;
  std::string_view records_;
  int version_ = 0;
  std::size_t size_ = 0;
};

// Where the writer's records go: appended in order, and taken to stable
// storage by Sync().  Append may run while a Sync of earlier bytes runs on
// another thread.  Both throw EJournalWriteError.
class TAppendFile {
 public:
  virtual ~TAppendFile() = default;
  virtual void Append(std::string_view bytes) = 0;
  virtual void Sync() = 0;
};

// How a writer goes on from what a file holds.
struct TJournalStart {
  int Version = kJournalVersion;
  std::uint64_t Next = 0;                // the number of the next record
  std::optional<TBatchIdentity> Header;  // a new journal: written before the first entry
  std::optional<TJournalRun> Run;        // written before the first entry (version 2 only)
};

// Appends entries from several threads, with group commit: one Sync at a
// time takes everything written so far to disk, made by a writer waiting
// for its intent when none runs; the writers that come while it runs wait
// for its end and go if it served them, or one of them makes the next.
// The writer that made a flush tells OnDurable; for writers side by side,
// a flusher thread and a teller thread take both over (StartThreads).
// Outcomes are written at once but not flushed for themselves.  After a
// failed write or sync every later call fails.
class TJournalWriter {
 public:
  TJournalWriter(TAppendFile& file, TJournalStart start);
  // Takes what was written to disk, tells it and ends the threads.
  ~TJournalWriter();
  TJournalWriter(const TJournalWriter&) = delete;
  TJournalWriter& operator=(const TJournalWriter&) = delete;

  // For writers side by side, from here: a flusher thread starts each
  // intent's flush as soon as it is written (while its exchange connects)
  // and the next as soon as one ends, and a teller thread tells OnDurable,
  // so that no writer waits for it before its request.  The writers go on
  // doing what a thread that cannot be made would have done.
  void StartThreads();
  // Writes the entry at once and returns its record number.
  std::uint64_t Write(const TJournalEntry& entry);
  // Returns once the record `sequence` is on disk, flushing it on this
  // thread when no flush runs.
  void WaitDurable(std::uint64_t sequence);
  // Returns once everything written so far is on disk and OnDurable has
  // been told.
  void Flush();
  // Takes everything written so far to disk, for outcomes that should not
  // wait for the next intent (the run is about to wait a while before its
  // next record, as --rate makes it).  A failure fails the calls after.
  void FlushSoon();
  // The syncs made so far.
  std::uint64_t Flushes() const;

  // Told each time records up to a number are on disk, by the writer that
  // made the flush once the other writers it served have been let go, or
  // by the teller; one call at a time, in order.  Before Flush and the
  // destructor return.  Set before the first Write.
  std::function<void(std::uint64_t)> OnDurable;

 private:
  // Returns once `sequence` is on disk or a write or sync has failed,
  // making the flushes it needs when none runs; with the lock held
  // (released while a flush runs).  False: served by another writer's
  // flush, and returned without taking the lock again, so that the
  // writers a flush served go at once, none waiting behind the others.
  bool Await(std::unique_lock<std::mutex>& lock, std::uint64_t sequence);
  // Takes everything written so far to disk, with the lock held (released
  // while the sync runs); no other sync may be running.
  void Sync(std::unique_lock<std::mutex>& lock);
  // Wakes the writers waiting for a flush's end, with the lock held.
  void SyncEnded();
  // Has OnDurable told what is on disk: wakes the teller, or tells on
  // this thread (TellHere).  With the lock held.
  void Tell(std::unique_lock<std::mutex>& lock);
  // Tells OnDurable what is on disk, unless another thread is telling,
  // with the lock held (released while OnDurable runs).
  void TellHere(std::unique_lock<std::mutex>& lock);
  void Flusher();
  void Teller();

  TAppendFile& file_;
  const int version_;
  std::optional<TBatchIdentity> header_;
  std::optional<TJournalRun> run_;
  std::string buffer_;  // the records of one Write

  mutable std::mutex mutex_;
  std::condition_variable durable_cv_;  // a flush or a telling has ended
  std::condition_variable flush_cv_;    // for the flusher: an intent to flush, or the end
  std::condition_variable tell_cv_;     // for the teller: something to tell, or the end
  std::uint64_t next_;         // the next record's number
  std::uint64_t written_ = 0;  // the last record written (0: none by this writer)
  std::uint64_t wanted_ = 0;   // the last intent written
  // The last record known to be on disk, and the syncs ended (or failed):
  // written with the lock held, read without it by a waiting writer, which
  // sleeps on syncsEnded_ so that the end of a sync lets every writer it
  // served go at once, none waiting for the lock behind the others.
  std::atomic<std::uint64_t> durable_{0};
  std::atomic<std::uint32_t> syncsEnded_{0};
  std::uint64_t told_ = 0;     // the last record OnDurable was told of
  std::uint64_t flushes_ = 0;
  bool telling_ = false;   // OnDurable runs
  bool flushing_ = false;  // a sync runs
  bool stop_ = false;  // closing: the threads end
  std::string failure_;
  std::thread flusher_, teller_;
};

// Refused because the journal belongs to another batch: what it holds, for
// a message about it.
class EJournalOfAnotherBatch : public EJournalRefused {
 public:
  EJournalOfAnotherBatch(const std::string& what, std::shared_ptr<const TJournalScan> scan,
                         std::int64_t lastWritten)
      : EJournalRefused(what), scan_(std::move(scan)), lastWritten_(lastWritten) {}
  const TJournalScan& Scan() const { return *scan_; }
  // The journal's modification time, seconds since 1970.
  std::int64_t LastWritten() const { return lastWritten_; }

 private:
  std::shared_ptr<const TJournalScan> scan_;
  std::int64_t lastWritten_;
};

// What the journal at `path` holds for the batch `batch`, read as a run
// would read it but without creating, locking, repairing or writing it (a
// dry run): nullopt when there is none yet (and a run could create it).
// Throws what TJournal's constructor throws for a journal that a run could
// not use, a lock held by a running run among them.
std::optional<TJournalScan> PeekJournal(const std::string& path, const TBatchIdentity& batch);

class TJournalBytes;

// The journal file of one run.
class TJournal {
 public:
  // Opens `path` for the batch `batch` (creating it, and flushing its
  // folder so that the name is on disk), and takes an exclusive lock on it
  // so that two runs never share one.  `run` is recorded before the run's
  // first entry (Started, when 0, is now; BatchFile is made absolute).
  // Throws EJournalRefused when it belongs to another batch
  // (EJournalOfAnotherBatch), is damaged (EJournalDamaged), is not a
  // journal or is locked; EJournalWriteError when it cannot be opened,
  // read or repaired.
  TJournal(const std::string& path, const TBatchIdentity& batch, TJournalRun run = {});
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  const std::string& Path() const { return path_; }
  // What earlier runs recorded, as read when opening, read in place from
  // the journal's bytes while the journal is open.
  TJournalEntries Earlier() const;
  // The scan when opening, without its entries (Earlier() has them).
  const TJournalScan& Scanned() const { return scan_; }
  bool Created() const { return created_; }
  // The bytes of a torn tail cut off when opening (0: none).
  std::size_t TornBytes() const { return tornBytes_; }
  // The file's modification time when opened, seconds since 1970.
  std::int64_t LastWritten() const { return lastWritten_; }

  // Appends the entry and returns once it is on disk.
  void Append(const TJournalEntry& entry) { WaitDurable(Write(entry)); }
  // See TJournalWriter.
  std::uint64_t Write(const TJournalEntry& entry) { return writer_->Write(entry); }
  void WaitDurable(std::uint64_t sequence) { writer_->WaitDurable(sequence); }
  void Flush() { writer_->Flush(); }
  void FlushSoon() { writer_->FlushSoon(); }
  void StartThreads() { writer_->StartThreads(); }
  std::uint64_t Flushes() const { return writer_->Flushes(); }
  // See TJournalWriter::OnDurable.  Set before the first Write.
  std::function<void(std::uint64_t)> OnDurable;

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  std::unique_ptr<TJournalBytes> bytes_;  // the file's bytes when opened
  TJournalScan scan_;
  std::size_t entries_ = 0;  // of earlier runs, in bytes_
  std::size_t tornBytes_ = 0;
  std::int64_t lastWritten_ = 0;
  std::unique_ptr<TAppendFile> file_;
  std::unique_ptr<TJournalWriter> writer_;
};

}  // namespace tarvik::cli
