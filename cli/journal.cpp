// SPDX-License-Identifier: Apache-2.0
#include "cli/journal.h"

#include "cli/quiet_thread.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest/md5.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tarvik::cli {
namespace {

constexpr std::uint8_t kHeaderType = 1;
constexpr std::uint8_t kRunType = 6;
constexpr std::string_view kMagic1 = "tarvik-sms journal 1";
constexpr std::string_view kMagic2 = "tarvik-sms journal 2";
constexpr std::size_t kHead1 = 9;   // checksum, length, type
constexpr std::size_t kHead2 = 17;  // checksum, length, type, number
constexpr std::size_t kHeaderPayload = 20 + 16 + 8;  // magic, digest, size

std::size_t HeadSize(int version) { return version == 1 ? kHead1 : kHead2; }

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetLe(std::string_view in, std::size_t pos, int bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    // A record's fields are read by the million in a long journal.
    if (bytes == 4) {
      std::uint32_t value;
      std::memcpy(&value, in.data() + pos, 4);
      return value;
    }
    if (bytes == 8) {
      std::uint64_t value;
      std::memcpy(&value, in.data() + pos, 8);
      return value;
    }
  }
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  return value;
}

// Appends one record: the payload is given in two parts so that an entry's
// line number and text need no joining first.
void AppendRecord(std::string& out, int version, std::uint8_t type, std::uint64_t sequence,
                  std::string_view payload1, std::string_view payload2 = {}) {
  const std::size_t start = out.size();
  const std::size_t length = payload1.size() + payload2.size();
  out.append(4, '\0');  // the checksum, filled in below
  PutLe(out, length, 4);
  out += static_cast<char>(type);
  if (version != 1) PutLe(out, sequence, 8);
  out += payload1;
  out += payload2;
  // Version 1 covers type and payload; version 2 everything after the checksum.
  const std::size_t covered = start + (version == 1 ? 8 : 4);
  const std::uint32_t crc = Crc32c(std::string_view(out).substr(covered));
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

void AppendHeader(std::string& out, const TBatchIdentity& batch, int version) {
  std::string payload(version == 1 ? kMagic1 : kMagic2);
  payload.append(reinterpret_cast<const char*>(batch.Digest.data()), batch.Digest.size());
  PutLe(payload, batch.Size, 8);
  AppendRecord(out, version, kHeaderType, 0, payload);
}

void AppendEntry(std::string& out, const TJournalEntry& entry, std::uint64_t sequence, int version) {
  std::string line;
  PutLe(line, entry.Line, 8);
  AppendRecord(out, version, static_cast<std::uint8_t>(entry.Kind), sequence, line, entry.Text);
}

void AppendRun(std::string& out, const TJournalRun& run, std::uint64_t sequence) {
  std::string fixed;
  PutLe(fixed, run.Records, 8);
  PutLe(fixed, static_cast<std::uint64_t>(run.Started), 8);
  AppendRecord(out, kJournalVersion, kRunType, sequence, fixed, run.BatchFile);
}

struct TRecordView {
  std::uint8_t Type = 0;
  std::uint64_t Sequence = 0;  // version 1: none
  std::string_view Payload;
  std::size_t Size = 0;  // head and payload
};

// The record at `pos` if it is whole and its checksum holds.
std::optional<TRecordView> ReadRecord(std::string_view bytes, std::size_t pos, int version,
                                      std::uint64_t* checked = nullptr) {
  const std::size_t head = HeadSize(version);
  if (pos > bytes.size() || bytes.size() - pos < head) return std::nullopt;
  const std::uint64_t length = GetLe(bytes, pos + 4, 4);
  if (length > bytes.size() - pos - head) return std::nullopt;
  const std::size_t covered = version == 1 ? 8 : 4;
  const std::string_view span = bytes.substr(pos + covered, head - covered + length);
  if (checked) *checked += span.size();
  if (Crc32c(span) != GetLe(bytes, pos, 4)) return std::nullopt;
  TRecordView record;
  record.Type = static_cast<std::uint8_t>(bytes[pos + 8]);
  if (version != 1) record.Sequence = GetLe(bytes, pos + 9, 8);
  record.Payload = bytes.substr(pos + head, length);
  record.Size = head + length;
  return record;
}

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kTooMany = kNone - 1;

// The offset of the first whole record at or after `from` that could be
// one of this journal's, or kNone: one of a known type whose checksum holds
// and, in version 2, whose number is above `last`.  Every offset is tried,
// since the damage may be in a length.  The bytes checksummed are bounded so
// that crafted bytes cannot make this quadratic; past the bound the answer
// is kTooMany (and the journal is refused: the safe side).
std::size_t NextWholeRecord(std::string_view bytes, std::size_t from, int version, std::uint64_t last) {
  const std::size_t head = HeadSize(version);
  std::uint64_t checked = 0;
  const std::uint64_t budget = (std::uint64_t{1} << 26) + 16 * std::uint64_t{bytes.size()};
  for (std::size_t p = from; p < bytes.size() && bytes.size() - p >= head; ++p) {
    const auto type = static_cast<std::uint8_t>(bytes[p + 8]);
    if (type < kHeaderType || type > kRunType) continue;
    if (version != 1 && GetLe(bytes, p + 9, 8) <= last) continue;
    if (ReadRecord(bytes, p, version, &checked)) return p;
    if (checked > budget) return kTooMany;
  }
  return kNone;
}

[[noreturn]] void Damaged(std::size_t at, std::size_t next, std::string_view what) {
  std::string message = "the record at byte " + std::to_string(at);
  message += what;
  if (next == kTooMany) message += ", and what follows it cannot be told from records";
  else message += ", and a whole record follows at byte " + std::to_string(next);
  throw EJournalDamaged(message, at);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file name as one word of a shell command, quoted where it needs it.
std::string ShellWord(const std::string& name) {
  std::string word = name.empty() || name[0] != '-' ? name : "./" + name;
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-+,:@%") ==
      std::string::npos)
    return word;
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Appends and syncs through a file descriptor.  The file is kept ahead of
// the records by zero bytes (up to 64 KiB), written once: a record then
// lands in blocks the file already has, so that its flush writes data only
// and need not wait for the file system's own journal (a size that grows
// with every flush costs a metadata commit each time).  To a reader the
// zeros are a torn tail; Trim cuts them off when the run ends.
class TFileAppender final : public TAppendFile {
 public:
  TFileAppender(int fd, const std::string& path, std::uint64_t end)
      : fd_(fd), path_(path), end_(end), allocated_(end) {}
  void Append(std::string_view bytes) override {
    PWriteAll(bytes, end_, true);
    end_ += bytes.size();
    if (end_ > allocated_) {
      // Up to the next multiple of 4 KiB for a small journal, doubling with
      // its size up to 64 KiB, so that a batch of a few records does not
      // flush 64 KiB.  Best effort: a disk too full for the zeros still
      // takes records.
      static constexpr std::uint64_t kMaxChunk = 64 * 1024;
      // In the program's zero-filled data, never written: the pages it is
      // written from need no zeroing, as a string of zeros' 16 would.
      static const char zeros[kMaxChunk] = {};
      std::uint64_t chunk = 4096;
      while (chunk < end_ && chunk < kMaxChunk) chunk *= 2;
      const std::uint64_t to = (end_ + chunk - 1) / chunk * chunk;
      allocated_ = end_;
      if (to > end_ && PWriteAll(std::string_view(zeros, to - end_), end_, false)) allocated_ = to;
    }
  }
  void Sync() override {
    if (fdatasync(fd_) != 0) throw EJournalWriteError(Errno("cannot flush the journal '" + path_ + "'"));
  }
  // Cuts the zeros off after the last record (a crash before it leaves
  // them as a torn tail, which is harmless).
  void Trim() {
    if (allocated_ > end_ && ftruncate(fd_, static_cast<off_t>(end_)) == 0) allocated_ = end_;
  }

 private:
  bool PWriteAll(std::string_view bytes, std::uint64_t at, bool required) {
    while (!bytes.empty()) {
      const ssize_t n = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (required) throw EJournalWriteError(Errno("cannot write the journal '" + path_ + "'"));
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  int fd_;
  std::string path_;
  std::uint64_t end_;        // where the next record goes
  std::uint64_t allocated_;  // the file's size, zeros after end_
};

#if defined(__x86_64__)
// The processor's own CRC-32C (SSE4.2): eight bytes an instruction.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const unsigned char* p, std::size_t n,
                                                            std::uint32_t crc) {
  std::uint64_t wide = crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = static_cast<std::uint32_t>(wide);
  for (; n > 0; --n, ++p) crc = _mm_crc32_u8(crc, *p);
  return crc;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return ~Crc32cSse42(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~crc);
#endif
  // Slicing by eight: eight tables, eight bytes a step.
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t low = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
          tables[4][low >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TBatchIdentity IdentifyBatch(std::string_view bytes) { return IdentifyBatch({}, bytes); }

TBatchIdentity IdentifyBatch(std::string_view head, std::string_view rest) {
  TMd5State state;
  Md5Start(state);
  Md5FeedText(state, head);
  Md5FeedText(state, rest);
  return {Md5Finish(state), head.size() + rest.size()};
}

std::string EncodeHeader(const TBatchIdentity& batch, int version) {
  std::string out;
  AppendHeader(out, batch, version);
  return out;
}

std::string EncodeEntry(const TJournalEntry& entry, std::uint64_t sequence, int version) {
  std::string out;
  AppendEntry(out, entry, sequence, version);
  return out;
}

std::string EncodeRun(const TJournalRun& run, std::uint64_t sequence) {
  std::string out;
  AppendRun(out, run, sequence);
  return out;
}

namespace {

// ScanJournal, its entries made only when `keep` (else counted in `count`,
// for a reader that reads them in place: TJournalEntries).
TJournalScan Scan(std::string_view bytes, bool keep, std::size_t& count) {
  TJournalScan scan;
  count = 0;
  // The header says which layout the rest has.
  std::optional<TRecordView> header;
  int version = 0;
  for (const int v : {2, 1}) {
    header = ReadRecord(bytes, 0, v);
    if (header) {
      version = v;
      break;
    }
  }
  if (!header) {
    // Cut short right after creation, or not a journal at all; but not a
    // header that went bad in front of whole records.
    for (const int v : {2, 1})
      if (const std::size_t next = NextWholeRecord(bytes, 1, v, 0); next != kNone)
        Damaged(0, next, " (the header) does not check out");
    return scan;
  }
  const std::string_view magic = version == 1 ? kMagic1 : kMagic2;
  if (header->Type != kHeaderType || header->Sequence != 0 || header->Payload.size() != kHeaderPayload ||
      header->Payload.substr(0, magic.size()) != magic)
    throw EJournalRefused("the file is not a tarvik-sms journal");
  TBatchIdentity batch;
  std::memcpy(batch.Digest.data(), header->Payload.data() + magic.size(), 16);
  batch.Size = GetLe(header->Payload, magic.size() + 16, 8);
  scan.Version = version;
  scan.Batch = batch;
  scan.Records = 1;
  std::size_t pos = header->Size;
  scan.ValidBytes = pos;
  // The entries' room at once, from the records' lengths alone: a long
  // journal's list is then never moved while it grows.
  std::size_t records = 0;
  for (std::size_t at = pos; bytes.size() - at >= HeadSize(version); ++records) {
    const std::uint64_t length = GetLe(bytes, at + 4, 4);
    if (length > bytes.size() - at - HeadSize(version)) break;
    at += HeadSize(version) + static_cast<std::size_t>(length);
  }
  if (keep) scan.Entries.reserve(records);

  while (pos < bytes.size()) {
    const std::optional<TRecordView> record = ReadRecord(bytes, pos, version);
    if (!record) {
      const std::size_t next = NextWholeRecord(bytes, pos + 1, version, scan.Records - 1);
      if (next == kNone) break;  // a torn tail
      const bool cut = bytes.size() - pos < HeadSize(version) ||
                       GetLe(bytes, pos + 4, 4) > bytes.size() - pos - HeadSize(version);
      Damaged(pos, next, cut ? " has a length that runs past the end" : " does not match its checksum");
    }
    if (version != 1 && record->Sequence != scan.Records)
      throw EJournalDamaged("the record at byte " + std::to_string(pos) + " is numbered " +
                                std::to_string(record->Sequence) + " where " + std::to_string(scan.Records) +
                                " was due (records are missing or out of order)",
                            pos);
    const std::uint8_t type = record->Type;
    const std::string_view payload = record->Payload;
    if (type >= static_cast<std::uint8_t>(TEntryKind::Intent) &&
        type <= static_cast<std::uint8_t>(TEntryKind::Uncertain) && payload.size() >= 8) {
      ++count;
      if (keep) {
        TJournalEntry& entry = scan.Entries.emplace_back();  // made in place: no entry moved
        entry.Kind = static_cast<TEntryKind>(type);
        entry.Line = GetLe(payload, 0, 8);
        entry.Text.assign(payload.substr(8));
      }
    } else if (version != 1 && type == kRunType && payload.size() >= 16) {
      scan.Runs.push_back({std::string(payload.substr(16)), GetLe(payload, 0, 8),
                           static_cast<std::int64_t>(GetLe(payload, 8, 8)), count});
    } else {
      throw EJournalRefused("the journal holds a record of a kind this version does not know at byte " +
                            std::to_string(pos));
    }
    pos += record->Size;
    ++scan.Records;
    scan.ValidBytes = pos;
  }
  return scan;
}

}  // namespace

TJournalScan ScanJournal(std::string_view bytes) {
  std::size_t count = 0;
  return Scan(bytes, true, count);
}

TJournalEntries::TJournalEntries(std::string_view records, int version, std::size_t count)
    : records_(records), version_(version), size_(count) {}

bool TJournalEntries::Next(std::size_t& cursor, TJournalEntryView& entry) const {
  if (list_) {
    if (cursor >= list_->size()) return false;
    const TJournalEntry& e = (*list_)[cursor++];
    entry = {e.Kind, e.Line, e.Text};
    return true;
  }
  // Whole records that ScanJournal has checked: their lengths hold.
  const std::size_t head = HeadSize(version_);
  while (cursor < records_.size()) {
    const std::size_t length = static_cast<std::size_t>(GetLe(records_, cursor + 4, 4));
    const auto type = static_cast<std::uint8_t>(records_[cursor + 8]);
    const std::string_view payload = records_.substr(cursor + head, length);
    cursor += head + length;
    if (type >= static_cast<std::uint8_t>(TEntryKind::Intent) && type <= static_cast<std::uint8_t>(TEntryKind::Uncertain)) {
      entry = {static_cast<TEntryKind>(type), GetLe(payload, 0, 8), payload.substr(8)};
      return true;
    }
  }
  return false;
}

std::vector<TJournalEntry> TJournalEntries::ToVector() const {
  std::vector<TJournalEntry> out;
  out.reserve(size_);
  ForEach([&out](const TJournalEntryView& e) { out.push_back({e.Kind, e.Line, std::string(e.Text)}); });
  return out;
}

std::string EncodeJournal(const TJournalScan& scan) {
  std::string out;
  if (!scan.Batch) return out;
  AppendHeader(out, *scan.Batch, scan.Version);
  std::uint64_t sequence = 1;
  std::size_t run = 0;
  for (std::size_t i = 0; i <= scan.Entries.size(); ++i) {
    for (; run < scan.Runs.size() && scan.Runs[run].FirstEntry == i; ++run) AppendRun(out, scan.Runs[run], sequence++);
    if (i < scan.Entries.size()) AppendEntry(out, scan.Entries[i], sequence++, scan.Version);
  }
  return out;
}

std::map<std::uint64_t, TJournalEntry> LastEntries(const std::vector<TJournalEntry>& entries) {
  std::map<std::uint64_t, TJournalEntry> last;
  for (const TJournalEntry& entry : entries) last[entry.Line] = entry;
  return last;
}

// --- the writer -------------------------------------------------------------

TJournalWriter::TJournalWriter(TAppendFile& file, TJournalStart start)
    : file_(file), version_(start.Version), header_(start.Header), next_(start.Next) {
  if (version_ != 1) run_ = std::move(start.Run);
  if (header_) next_ = 0;
}

TJournalWriter::~TJournalWriter() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  if (flusher_.joinable()) {
    flush_cv_.notify_one();
    lock.unlock();
    flusher_.join();
    lock.lock();
  }
  // What was written goes to disk before the file closes, and is told.
  durable_cv_.wait(lock, [&] { return !flushing_; });
  if (failure_.empty() && durable_.load(std::memory_order_relaxed) < written_) Sync(lock);
  if (teller_.joinable()) {
    tell_cv_.notify_one();
    lock.unlock();
    teller_.join();
    lock.lock();
  }
  TellHere(lock);  // what came after the teller's last look
}

void TJournalWriter::StartThreads() {
  std::lock_guard lock(mutex_);
  if (flusher_.joinable() || teller_.joinable() || stop_) return;
  // Either may fail to start: the writers then go on flushing or telling.
  try {
    flusher_ = StartQuietThread([this] { Flusher(); });
  } catch (const std::system_error&) {
  }
  try {
    teller_ = StartQuietThread([this] { Teller(); });
  } catch (const std::system_error&) {
  }
}

void TJournalWriter::Flusher() {
  std::unique_lock lock(mutex_);
  for (;;) {
    flush_cv_.wait(lock, [&] {
      return stop_ || !failure_.empty() || (!flushing_ && wanted_ > durable_.load(std::memory_order_relaxed));
    });
    if (stop_ || !failure_.empty()) return;
    // Back to back while intents wait: a flush that ends here lets the next
    // begin at once, without waking anyone first.
    Sync(lock);
    Tell(lock);
  }
}

void TJournalWriter::Teller() {
  std::unique_lock lock(mutex_);
  for (;;) {
    tell_cv_.wait(lock, [&] { return !telling_ && (stop_ || told_ < durable_.load(std::memory_order_relaxed)); });
    TellHere(lock);
    if (stop_) return;
  }
}

std::uint64_t TJournalWriter::Write(const TJournalEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) throw EJournalWriteError(failure_);
  buffer_.clear();
  std::uint64_t next = next_;
  if (header_) {
    AppendHeader(buffer_, *header_, version_);
    ++next;
  }
  if (run_) AppendRun(buffer_, *run_, next++);
  const std::uint64_t sequence = next++;
  AppendEntry(buffer_, entry, sequence, version_);
  try {
    file_.Append(buffer_);
  } catch (const EJournalWriteError& e) {
    // Part of it may be in the file: nothing more may follow.
    failure_ = e.what();
    SyncEnded();  // a writer waiting for a flush hears of the failure
    throw;
  }
  header_.reset();
  run_.reset();
  next_ = next;
  written_ = sequence;
  if (entry.Kind == TEntryKind::Intent) {
    wanted_ = sequence;
    flush_cv_.notify_one();  // the flusher, if there is one, starts at once
  }
  return sequence;
}

void TJournalWriter::WaitDurable(std::uint64_t sequence) {
  if (durable_.load(std::memory_order_acquire) >= sequence) return;
  std::unique_lock lock(mutex_);
  if (!Await(lock, std::min(sequence, written_))) return;  // served by another writer's flush
  Tell(lock);
  if (durable_.load(std::memory_order_relaxed) < sequence) throw EJournalWriteError(failure_);
}

bool TJournalWriter::Await(std::unique_lock<std::mutex>& lock, std::uint64_t sequence) {
  for (;;) {
    if (durable_.load(std::memory_order_relaxed) >= sequence || !failure_.empty()) return true;
    // No flush runs: this writer makes one, for everything written so far.
    if (!flushing_) {
      Sync(lock);
      continue;
    }
    // A flush runs: its end is waited for without the lock, and a writer
    // it served goes without taking it.
    const std::uint32_t ended = syncsEnded_.load(std::memory_order_relaxed);
    lock.unlock();
    syncsEnded_.wait(ended, std::memory_order_acquire);
    if (durable_.load(std::memory_order_acquire) >= sequence) return false;
    lock.lock();
  }
}

void TJournalWriter::SyncEnded() {
  syncsEnded_.fetch_add(1, std::memory_order_release);
  syncsEnded_.notify_all();
  durable_cv_.notify_all();
  flush_cv_.notify_one();  // for intents written while a writer's flush ran
}

void TJournalWriter::Sync(std::unique_lock<std::mutex>& lock) {
  // Everything written so far rides with this flush.
  const std::uint64_t target = written_;
  flushing_ = true;
  ++flushes_;
  lock.unlock();
  std::string failure;
  try {
    file_.Sync();
  } catch (const EJournalWriteError& e) {
    failure = e.what();
  }
  lock.lock();
  flushing_ = false;
  if (failure.empty()) {
    if (target > durable_.load(std::memory_order_relaxed)) durable_.store(target, std::memory_order_release);
  } else {
    failure_ = failure;
  }
  SyncEnded();  // the writers it served go at once, before anyone is told
}

void TJournalWriter::Tell(std::unique_lock<std::mutex>& lock) {
  if (teller_.joinable()) tell_cv_.notify_one();
  else TellHere(lock);
}

void TJournalWriter::TellHere(std::unique_lock<std::mutex>& lock) {
  // One teller at a time, which tells again what was flushed meanwhile.
  while (!telling_ && told_ < durable_.load(std::memory_order_relaxed)) {
    const std::uint64_t target = durable_.load(std::memory_order_relaxed);
    if (OnDurable) {
      telling_ = true;
      lock.unlock();
      // Taken back however OnDurable ends.
      struct TRelock {
        std::unique_lock<std::mutex>& Lock;
        bool& Telling;
        ~TRelock() {
          Lock.lock();
          Telling = false;
        }
      } relock{lock, telling_};
      OnDurable(target);
    }
    told_ = target;
    durable_cv_.notify_all();
  }
  tell_cv_.notify_one();  // the teller, for what came while another told
}

void TJournalWriter::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t written = written_;
  if (!Await(lock, written)) lock.lock();
  Tell(lock);
  // Told by this thread or by one telling meanwhile; not while OnDurable
  // runs, even after a failure: the caller may go.
  durable_cv_.wait(lock, [&] { return (told_ >= written || !failure_.empty()) && !telling_; });
  if (told_ < written) throw EJournalWriteError(failure_);
}

void TJournalWriter::FlushSoon() {
  std::unique_lock lock(mutex_);
  if (!Await(lock, written_)) lock.lock();  // a failure fails what comes next
  Tell(lock);
}

std::uint64_t TJournalWriter::Flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// --- the file ---------------------------------------------------------------

namespace {

// Whether an open journal may be used: a regular file that no run holds.
// Returns its modification time.
std::int64_t CheckJournalFile(int fd, const std::string& path, int lock) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    // A device or a pipe would read forever or not at all.
    throw EJournalRefused("the journal '" + path + "' must be a regular file");
  if (flock(fd, lock | LOCK_NB) != 0)
    throw EJournalRefused("the journal '" + path + "' is in use by another run");
  return st.st_mtim.tv_sec;
}

std::string ReadJournalFile(int fd, const std::string& path) {
  std::string bytes;
  struct stat st{};
  if (fstat(fd, &st) == 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  for (char buffer[65536];;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EJournalWriteError(Errno("cannot read the journal '" + path + "'"));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// What the journal's bytes hold, if a run of `batch` may go on from them.
// The entries are made when `keep`, else only counted in `count`.
TJournalScan CheckJournalBytes(const std::string& path, std::string_view bytes, const TBatchIdentity& batch,
                               std::int64_t lastWritten, bool keep = true, std::size_t* count = nullptr) {
  TJournalScan scan;
  std::size_t entries = 0;
  const std::string name = "the journal '" + path + "'";
  try {
    scan = Scan(bytes, keep, entries);
    if (count) *count = entries;
  } catch (const EJournalDamaged& e) {
    const std::string at = std::to_string(e.Offset());
    throw EJournalDamaged(name + " is damaged: " + e.what() +
                              ", so this is not an interrupted write and the journal cannot tell which "
                              "records were sent; nothing sent.  If the computer crashed or lost power during "
                              "a run, nothing from byte " + at + " on was known to be on disk, and 'truncate -s " +
                              at + " " + ShellWord(path) +
                              "' lets the batch go on safely; otherwise keep the file and restore it from a "
                              "copy, or find out from the gateway which records it has before starting again "
                              "with another --journal",
                          e.Offset());
  } catch (const EJournalRefused& e) {
    throw EJournalRefused(name + " cannot be used: " + e.what() + "; nothing sent");
  }
  if (!scan.Batch && !bytes.empty() && bytes.find_first_not_of('\0') != std::string_view::npos &&
      EncodeHeader(batch).compare(0, bytes.size(), bytes) != 0 &&
      EncodeHeader(batch, 1).compare(0, bytes.size(), bytes) != 0) {
    // Only a header cut short by a crash right after creation may be
    // overwritten; any other file is someone's data.
    const bool header = bytes.size() >= kHead2 + kMagic2.size() &&
                        (bytes.compare(kHead2, kMagic2.size(), kMagic2) == 0 ||
                         bytes.compare(kHead1, kMagic1.size(), kMagic1) == 0);
    throw EJournalRefused(header ? name + " cannot be used: its header is damaged; nothing sent"
                                 : "'" + path + "' is not a tarvik-sms journal; nothing sent");
  }
  if (scan.Batch && !(*scan.Batch == batch))
    throw EJournalOfAnotherBatch(name +
                                     " belongs to another batch (the batch file's content has changed "
                                     "since it was written); nothing sent.  Give another --journal for "
                                     "the new content, or remove the old journal",
                                 std::make_shared<const TJournalScan>(keep ? scan : ScanJournal(bytes)), lastWritten);
  return scan;
}

}  // namespace

// A journal's bytes as they are when it is opened: the file mapped, so that
// a long journal is neither copied nor held in memory of this process's
// own, or read where it cannot be mapped.  The caller holds the file's lock
// while the bytes are in use, so that no run changes them.
class TJournalBytes {
 public:
  TJournalBytes(int fd, const std::string& path) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (map != MAP_FAILED) {
        map_ = map;
        view_ = std::string_view(static_cast<const char*>(map), size);
        return;
      }
    }
    read_ = ReadJournalFile(fd, path);
    view_ = read_;
  }
  ~TJournalBytes() {
    if (map_) munmap(map_, view_.size());
  }
  TJournalBytes(const TJournalBytes&) = delete;
  TJournalBytes& operator=(const TJournalBytes&) = delete;
  std::string_view View() const { return view_; }

 private:
  void* map_ = nullptr;
  std::string read_;
  std::string_view view_;
};

std::optional<TJournalScan> PeekJournal(const std::string& path, const TBatchIdentity& batch) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) throw EJournalWriteError(Errno("cannot open the journal '" + path + "'"));
    // A run would create it: in a folder that must let it.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
      throw EJournalWriteError(Errno("cannot open the journal '" + path + "'"));
    return std::nullopt;
  }
  struct TClose {
    int Fd;
    ~TClose() { close(Fd); }
  } closer{fd};
  const std::int64_t lastWritten = CheckJournalFile(fd, path, LOCK_SH);
  const TJournalBytes bytes(fd, path);
  return CheckJournalBytes(path, bytes.View(), batch, lastWritten);
}

TJournal::TJournal(const std::string& path, const TBatchIdentity& batch, TJournalRun run) : path_(path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw EJournalWriteError(Errno("cannot open the journal '" + path + "'"));
  try {
    lastWritten_ = CheckJournalFile(fd_, path, LOCK_EX);
    const std::string name = "the journal '" + path + "'";
    // The bytes stay mapped (or held) while the journal is open: the
    // earlier runs' entries are read from them in place (Earlier()).
    bytes_ = std::make_unique<TJournalBytes>(fd_, path);
    scan_ = CheckJournalBytes(path, bytes_->View(), batch, lastWritten_, false, &entries_);
    const std::size_t size = bytes_->View().size();
    if (scan_.ValidBytes != size) {
      // A torn tail from a crash: cut it off so that new records follow
      // whole ones.
      tornBytes_ = size - scan_.ValidBytes;
      if (ftruncate(fd_, static_cast<off_t>(scan_.ValidBytes)) != 0 || fdatasync(fd_) != 0)
        throw EJournalWriteError(Errno("cannot repair " + name));
    }

    TJournalStart start;
    if (scan_.Batch) {
      start.Version = scan_.Version;
      start.Next = scan_.Records;
    } else {
      // A new journal: its header goes to disk with the first intent, but
      // its name must be there before that, or a crash could lose the file.
      created_ = true;
      start.Header = batch;
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (folder.empty()) folder = ".";
      const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || fsync(dir) != 0) {
        const std::string message = Errno("cannot flush the journal's folder");
        if (dir >= 0) close(dir);
        throw EJournalWriteError(message);
      }
      close(dir);
    }
    if (!run.BatchFile.empty()) {
      std::error_code error;
      const std::filesystem::path absolute = std::filesystem::absolute(run.BatchFile, error);
      if (!error) run.BatchFile = absolute.lexically_normal().string();
    }
    if (run.Started == 0) run.Started = static_cast<std::int64_t>(std::time(nullptr));
    start.Run = std::move(run);
    file_ = std::make_unique<TFileAppender>(fd_, path, scan_.ValidBytes);
    writer_ = std::make_unique<TJournalWriter>(*file_, std::move(start));
    writer_->OnDurable = [this](std::uint64_t sequence) {
      if (OnDurable) OnDurable(sequence);
    };
  } catch (...) {
    close(fd_);
    fd_ = -1;
    throw;
  }
}

TJournalEntries TJournal::Earlier() const {
  if (!scan_.Batch) return {};
  const std::size_t header = HeadSize(scan_.Version) + kHeaderPayload;
  return TJournalEntries(bytes_->View().substr(header, scan_.ValidBytes - header), scan_.Version, entries_);
}

TJournal::~TJournal() {
  writer_.reset();  // takes what was written to disk
  if (file_) static_cast<TFileAppender&>(*file_).Trim();
  if (fd_ >= 0) close(fd_);
}

}  // namespace tarvik::cli
