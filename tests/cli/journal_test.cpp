// SPDX-License-Identifier: Apache-2.0
// The batch journal: its reader against every cut and every flipped bit,
// the writer's flushes on an in-memory file whose sync the test holds, and
// the journal file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/journal.h"

namespace {

using namespace tarvik::cli;
namespace fs = std::filesystem;

const TBatchIdentity kBatch = IdentifyBatch("tel\n1\n2\n");
const TJournalRun kRun{"/data/list.csv", 6, 1700000000, 0};

// Two runs over a batch of lines 2 to 7: sent, not sent, uncertain, sent
// again and an intent whose run died, all ending in an outcome.
struct TSample {
  std::vector<TJournalEntry> Entries;
  std::vector<TJournalRun> Runs;
};
TSample Sample() {
  TSample s;
  s.Runs.push_back(kRun);
  s.Entries = {{TEntryKind::Intent, 2, ""},
               {TEntryKind::Sent, 2, "0"},
               {TEntryKind::Intent, 3, ""},
               {TEntryKind::NotSent, 3, "Socket Error # 10061\r\nConnection refused."},
               {TEntryKind::Intent, 4, ""},
               {TEntryKind::Uncertain, 4, "Read Timeout"},
               {TEntryKind::Intent, 5, ""}};
  TJournalRun second = kRun;
  second.Started += 60;
  second.FirstEntry = s.Entries.size();
  s.Runs.push_back(second);
  s.Entries.insert(s.Entries.end(), {{TEntryKind::Intent, 3, ""},
                                     {TEntryKind::Sent, 3, "0"},
                                     {TEntryKind::Intent, 6, ""},
                                     {TEntryKind::Sent, 6, "-1"}});
  return s;
}

TJournalScan ScanOf(const TSample& s, int version) {
  TJournalScan scan;
  scan.Version = version;
  scan.Batch = kBatch;
  scan.Entries = s.Entries;
  if (version != 1) scan.Runs = s.Runs;
  return scan;
}

// What a rerun does with each line of the batch (2 to 7): "send", "settled"
// (an outcome with a reply) or "listed" (uncertain, left alone).
std::map<std::uint64_t, std::string> Plan(const std::vector<TJournalEntry>& entries) {
  const auto last = LastEntries(entries);
  std::map<std::uint64_t, std::string> plan;
  for (std::uint64_t line = 2; line <= 7; ++line) {
    const auto it = last.find(line);
    if (it == last.end() || it->second.Kind == TEntryKind::NotSent) plan[line] = "send";
    else if (it->second.Kind == TEntryKind::Sent) plan[line] = "settled";
    else plan[line] = "listed";
  }
  return plan;
}

// A rerun on a damaged journal is safe when no line that was settled or
// listed is sent, and no line is settled that was not.
void ExpectSafe(const std::vector<TJournalEntry>& original, const std::vector<TJournalEntry>& read,
                const std::string& what) {
  const auto before = Plan(original), after = Plan(read);
  for (const auto& [line, was] : before) {
    const std::string& now = after.at(line);
    if (was != "send") {
      EXPECT_NE(now, "send") << what << ": line " << line << " would be sent again";
    }
    if (now == "settled") {
      EXPECT_EQ(was, "settled") << what << ": line " << line;
    }
  }
}

bool IsPrefix(const std::vector<TJournalEntry>& prefix, const std::vector<TJournalEntry>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

TEST(JournalFormat, Crc32cCheckValues) {
  // The standard check value and the vectors of RFC 3720, B.4.
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending += static_cast<char>(i);
    descending += static_cast<char>(31 - i);
  }
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xFF')), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(descending), 0x113FDB5Cu);
  // In pieces of any size, the same.
  for (std::size_t cut = 0; cut <= ascending.size(); ++cut)
    EXPECT_EQ(Crc32c(ascending.substr(cut), Crc32c(ascending.substr(0, cut))), 0x46DD794Eu) << cut;
  // The processor's instruction where it has one, the tables elsewhere:
  // either agrees with the definition, bit by bit, at every length and
  // alignment around the eight-byte steps.
  const auto bitwise = [](std::string_view bytes) {
    std::uint32_t crc = ~0u;
    for (const char c : bytes) {
      crc ^= static_cast<unsigned char>(c);
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
  };
  std::string random(80, '\0');
  std::uint32_t state = 7;
  for (char& c : random) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (std::size_t at = 0; at < 8; ++at)
    for (std::size_t n = 0; at + n <= random.size(); ++n)
      ASSERT_EQ(Crc32c(std::string_view(random).substr(at, n)), bitwise(std::string_view(random).substr(at, n)))
          << at << " " << n;
}

TEST(JournalFormat, WrittenAndReadBackInBothLayouts) {
  for (const int version : {2, 1}) {
    const TJournalScan scan = ScanOf(Sample(), version);
    const std::string bytes = EncodeJournal(scan);
    const TJournalScan read = ScanJournal(bytes);
    EXPECT_EQ(read.Version, version);
    EXPECT_EQ(read.Batch, kBatch);
    EXPECT_EQ(read.Entries, scan.Entries);
    EXPECT_EQ(read.Runs, scan.Runs);
    EXPECT_EQ(read.ValidBytes, bytes.size());
    EXPECT_EQ(read.Records, 1 + scan.Entries.size() + scan.Runs.size());
    EXPECT_EQ(EncodeJournal(read), bytes);
  }
  // The first layout's header, as older versions wrote it.
  EXPECT_EQ(EncodeHeader(kBatch, 1).substr(8, 21), "\x01tarvik-sms journal 1");
  EXPECT_EQ(EncodeHeader(kBatch).substr(8, 29), std::string("\x01\0\0\0\0\0\0\0\0tarvik-sms journal 2", 29));
}

// The encoded records of a sample, in file order.
std::vector<std::string> RecordsOf(const TSample& s, int version) {
  std::vector<std::string> records = {EncodeHeader(kBatch, version)};
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.Entries.size(); ++i) {
    for (; version != 1 && run < s.Runs.size() && s.Runs[run].FirstEntry == i; ++run)
      records.push_back(EncodeRun(s.Runs[run], records.size()));
    records.push_back(EncodeEntry(s.Entries[i], records.size(), version));
  }
  return records;
}

// Cut anywhere (a crash while appending), a journal reads as exactly the
// whole records before the cut, never refused and never misread.
TEST(JournalFormat, EveryCutIsATornTail) {
  for (const int version : {2, 1}) {
    const TSample sample = Sample();
    std::string bytes;
    std::vector<std::size_t> ends;
    for (const std::string& record : RecordsOf(sample, version)) ends.push_back((bytes += record).size());
    ASSERT_EQ(bytes, EncodeJournal(ScanOf(sample, version)));
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      const std::string_view kept = std::string_view(bytes).substr(0, cut);
      std::size_t whole = 0;
      for (const std::size_t end : ends)
        if (end <= cut) whole = end;
      try {
        const TJournalScan scan = ScanJournal(kept);
        EXPECT_EQ(scan.ValidBytes, whole) << "version " << version << ", cut " << cut;
        EXPECT_EQ(scan.Batch.has_value(), whole > 0) << cut;
        EXPECT_EQ(EncodeJournal(scan), kept.substr(0, whole)) << cut;
        EXPECT_TRUE(IsPrefix(scan.Entries, sample.Entries)) << cut;
      } catch (const EJournalRefused& e) {
        ADD_FAILURE() << "version " << version << ", cut " << cut << ": " << e.what();
      }
    }
  }
}

// Any one bit flipped: the journal is refused, or reads as all its records
// but the last (a flipped last record cannot be told from a torn one), and
// the rerun it leads to sends nothing that was settled or listed.
TEST(JournalFormat, EveryFlippedBitIsRefusedOrCostsOnlyTheLastRecord) {
  for (const int version : {2, 1}) {
    const TSample sample = Sample();
    const std::string bytes = EncodeJournal(ScanOf(sample, version));
    const std::size_t lastRecord = bytes.size() - EncodeEntry(sample.Entries.back(), 0, version).size();
    int refused = 0;
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      std::string flipped = bytes;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      const std::string what = "version " + std::to_string(version) + ", byte " + std::to_string(bit / 8) +
                               " bit " + std::to_string(bit % 8);
      try {
        const TJournalScan scan = ScanJournal(flipped);
        ASSERT_GE(bit / 8, lastRecord) << what << ": a bit before the last record was taken as a torn tail";
        EXPECT_EQ(scan.ValidBytes, lastRecord) << what;
        EXPECT_EQ(scan.Entries, std::vector<TJournalEntry>(sample.Entries.begin(), sample.Entries.end() - 1))
            << what;
        ExpectSafe(sample.Entries, scan.Entries, what);
      } catch (const EJournalDamaged& e) {
        ++refused;
        EXPECT_LT(bit / 8, lastRecord) << what;
        EXPECT_LE(e.Offset(), bit / 8) << what;
        EXPECT_NE(std::string(e.what()).find("byte " + std::to_string(e.Offset())), std::string::npos) << e.what();
      } catch (const EJournalRefused& e) {
        // A record that checks out but is not one: only a flip that keeps
        // the checksum right could do that, and none does.
        ADD_FAILURE() << what << ": " << e.what();
      }
    }
    EXPECT_EQ(refused, static_cast<int>(lastRecord * 8)) << "version " << version;
  }
}

// The reproducer: one bit of the middle record's length in a journal of
// the first layout, as older versions wrote it, took the rest as torn.
TEST(JournalFormat, AFlippedLengthBeforeTheEndIsDamageInTheOldLayoutToo) {
  std::string bytes = EncodeHeader(kBatch, 1);
  for (const TJournalEntry& e : {TJournalEntry{TEntryKind::Intent, 2, ""}, TJournalEntry{TEntryKind::Sent, 2, "0"}})
    bytes += EncodeEntry(e, 0, 1);
  ASSERT_EQ(bytes.size(), 88u);  // 53 + 17 + 18: the first entry's length is at bytes 57 to 60
  bytes[59] ^= 0x01;
  try {
    ScanJournal(bytes);
    ADD_FAILURE() << "taken as torn";
  } catch (const EJournalDamaged& e) {
    EXPECT_EQ(e.Offset(), 53u);
    EXPECT_EQ(std::string(e.what()),
              "the record at byte 53 has a length that runs past the end, and a whole record follows at byte 70");
  }
}

TEST(JournalFormat, EachKindOfDamage) {
  const TSample sample = Sample();
  const std::string good = EncodeJournal(ScanOf(sample, 2));
  const std::size_t header = EncodeHeader(kBatch).size();
  const std::size_t run = EncodeRun(kRun, 1).size();
  const std::size_t first = header + run;  // the first entry
  const std::size_t second = first + EncodeEntry(sample.Entries[0], 2).size();
  const std::string zeros(300, '\0');
  const auto flip = [&](std::size_t at, char mask) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  const struct {
    const char* name;
    std::string bytes;
    std::ptrdiff_t refusedAt;  // -1: read, with `entries` entries
    std::size_t entries;
    const char* says;
  } rows[] = {
      {"zero bytes after the last record (the file grew, its data never came)", good + zeros, -1, 11, ""},
      {"a last record cut short", good.substr(0, good.size() - 3), -1, 10, ""},
      {"a last record with a bad checksum", flip(good.size() - 1, 0x10), -1, 10, ""},
      {"a last record whose length runs past the end", flip(good.size() - 21, 0x01), -1, 10, ""},
      {"junk after the last record", good + "\x01\x02garbage", -1, 11, ""},
      {"a length running past the end, records after it", flip(second + 6, 0x01), static_cast<std::ptrdiff_t>(second), 0,
       "has a length that runs past the end, and a whole record follows"},
      {"a shortened length, records after it", flip(second + 4, 0x01), static_cast<std::ptrdiff_t>(second), 0,
       "does not match its checksum"},
      {"a bad checksum before the end", flip(first, 0x80), static_cast<std::ptrdiff_t>(first), 0,
       "does not match its checksum"},
      {"a payload bit before the end", flip(first + 20, 0x02), static_cast<std::ptrdiff_t>(first), 0,
       "does not match its checksum"},
      {"the header, with records after it", flip(20, 0x04), 0, 0, "(the header) does not check out"},
      {"zero bytes in the middle, records after them",
       good.substr(0, second) + std::string(25, '\0') + good.substr(second + 25), static_cast<std::ptrdiff_t>(second), 0,
       "a whole record follows"},
      {"a record missing", good.substr(0, first) + good.substr(second), static_cast<std::ptrdiff_t>(first), 0,
       "numbered 3 where 2 was due"},
      {"a record twice", good.substr(0, second) + good.substr(first), static_cast<std::ptrdiff_t>(second), 0,
       "numbered 2 where 3 was due"},
  };
  for (const auto& row : rows) {
    try {
      const TJournalScan scan = ScanJournal(row.bytes);
      EXPECT_EQ(row.refusedAt, -1) << row.name << ": not refused";
      EXPECT_EQ(scan.Entries.size(), row.entries) << row.name;
      EXPECT_TRUE(IsPrefix(scan.Entries, sample.Entries)) << row.name;
    } catch (const EJournalDamaged& e) {
      EXPECT_EQ(static_cast<std::ptrdiff_t>(e.Offset()), row.refusedAt) << row.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
    }
  }

  // Whole records that are not a journal's, or of a kind unknown here.
  std::string unknown = good;
  unknown += EncodeEntry({TEntryKind::Intent, 9, ""}, ScanJournal(good).Records);
  unknown[unknown.size() - 25 + 8] = 9;  // the type; the checksum made right again below
  const std::uint32_t crc = Crc32c(std::string_view(unknown).substr(unknown.size() - 21));
  for (int i = 0; i < 4; ++i) unknown[unknown.size() - 25 + i] = static_cast<char>(crc >> (8 * i));
  try {
    ScanJournal(unknown);
    ADD_FAILURE() << "an unknown kind was taken";
  } catch (const EJournalDamaged& e) {
    ADD_FAILURE() << e.what();
  } catch (const EJournalRefused& e) {
    EXPECT_NE(std::string(e.what()).find("does not know"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ScanJournal(EncodeEntry({TEntryKind::Intent, 1, ""}, 0) + good), EJournalRefused);
  EXPECT_FALSE(ScanJournal("tel,message\n1,hi\n").Batch);  // no header: the file's owner decides
}

// --- the writer, on a file in memory ----------------------------------------

// Appends to a string; each Sync makes what was appended before it
// durable, and can be held by the test (a disk as slow as the test likes).
class TMemoryFile : public TAppendFile {
 public:
  void Append(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (appendFails_) {
      bytes_ += bytes.substr(0, bytes.size() / 2);  // a full disk, part of it written
      throw EJournalWriteError("cannot write the journal: No space left on device");
    }
    bytes_ += bytes;
    changed_.notify_all();
  }
  void Sync() override {
    std::unique_lock lock(mutex_);
    const std::size_t size = bytes_.size();
    ++syncsStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (slow_.count()) {
      lock.unlock();
      std::this_thread::sleep_for(slow_);
      lock.lock();
    }
    if (syncFails_) throw EJournalWriteError("cannot flush the journal: Input/output error");
    durable_ = bytes_.substr(0, size);
    syncs_.push_back(size);
    changed_.notify_all();
  }

  // Syncs wait from Hold until Release.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` syncs have started.
  void WaitSyncsStarted(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return syncsStarted_ >= n; });
  }
  // Waits until the file holds `n` entries.
  void WaitEntries(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ScanJournal(bytes_).Entries.size() >= n; });
  }
  // Each sync takes this long.
  void SlowSyncs(std::chrono::microseconds slow) {
    std::lock_guard lock(mutex_);
    slow_ = slow;
  }
  void FailAppends() {
    std::lock_guard lock(mutex_);
    appendFails_ = true;
  }
  void FailSyncs() {
    std::lock_guard lock(mutex_);
    syncFails_ = true;
  }
  std::string Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::string Durable() const {
    std::lock_guard lock(mutex_);
    return durable_;
  }
  // The entries durable after each sync.
  std::vector<std::size_t> EntriesAtSyncs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> counts;
    for (const std::size_t size : syncs_) counts.push_back(ScanJournal(bytes_.substr(0, size)).Entries.size());
    return counts;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_, durable_;
  std::vector<std::size_t> syncs_;
  std::uint64_t syncsStarted_ = 0;
  bool held_ = false;
  std::chrono::microseconds slow_{0};
  bool appendFails_ = false, syncFails_ = false;
};

const std::thread::id kTestThread = std::this_thread::get_id();

TJournalStart NewJournal() {
  TJournalStart start;
  start.Header = kBatch;
  start.Run = kRun;
  return start;
}

// One exchange at a time: the intent is flushed, the outcome waits for the
// next intent's flush, so N records make N flushes and one at the end,
// whatever the disk's speed.
TEST(JournalWriter, OneExchangeAtATimeFlushesOncePerRecord) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "each sync taking 2 ms" : "syncs at once");
    TMemoryFile file;
    constexpr std::size_t kRecords = 20;
    {
      if (slow) file.SlowSyncs(std::chrono::milliseconds(2));
      TJournalWriter writer(file, NewJournal());
      for (std::uint64_t line = 2; line < 2 + kRecords; ++line) {
        const std::uint64_t intent = writer.Write({TEntryKind::Intent, line, ""});
        writer.WaitDurable(intent);
        writer.Write({TEntryKind::Sent, line, "0"});
      }
      EXPECT_EQ(writer.Flushes(), kRecords);
      writer.Flush();
      EXPECT_EQ(writer.Flushes(), kRecords + 1);
    }
    // Flush k holds intent k and the outcome before it.
    std::vector<std::size_t> want;
    for (std::size_t k = 1; k <= kRecords; ++k) want.push_back(2 * k - 1);
    want.push_back(2 * kRecords);
    EXPECT_EQ(file.EntriesAtSyncs(), want);
    EXPECT_EQ(ScanJournal(file.Durable()).Entries.size(), 2 * kRecords);
  }
}

// While one flush runs, every intent written meanwhile waits for the next
// one, which serves them all; each flush's writer tells what it took.
TEST(JournalWriter, OneFlushServesEveryIntentWaitingForIt) {
  TMemoryFile file;
  TJournalWriter writer(file, NewJournal());
  std::mutex toldLock;
  std::vector<std::uint64_t> told;
  std::set<std::thread::id> tellers;
  writer.OnDurable = [&](std::uint64_t n) {
    std::lock_guard lock(toldLock);
    told.push_back(n);
    tellers.insert(std::this_thread::get_id());
  };
  file.Hold();
  const std::uint64_t first = writer.Write({TEntryKind::Intent, 2, ""});
  std::thread firstWriter([&] { writer.WaitDurable(first); });
  const std::thread::id firstWriterId = firstWriter.get_id();
  file.WaitSyncsStarted(1);  // held: its intent is being flushed
  constexpr int kWaiting = 7;
  std::vector<std::thread> exchanges;
  for (int i = 0; i < kWaiting; ++i)
    exchanges.emplace_back([&, i] {
      const std::uint64_t line = 10 + static_cast<std::uint64_t>(i);
      writer.WaitDurable(writer.Write({TEntryKind::Intent, line, ""}));
      writer.Write({TEntryKind::Sent, line, "0"});
    });
  file.WaitEntries(1 + kWaiting);
  file.Release();
  firstWriter.join();
  for (std::thread& t : exchanges) t.join();
  EXPECT_EQ(writer.Flushes(), 2u);
  EXPECT_EQ(file.EntriesAtSyncs(), (std::vector<std::size_t>{1, 1 + kWaiting}));
  writer.Flush();
  EXPECT_EQ(writer.Flushes(), 3u);  // the seven outcomes, at the end
  // The first flush's intent (told by the writer that made the flush), the
  // second's last intent, then the seven outcomes (told by the Flush).
  EXPECT_EQ(told, (std::vector<std::uint64_t>{first, first + kWaiting, first + 2 * kWaiting}));
  EXPECT_EQ(tellers.count(std::this_thread::get_id()), 1u);
  EXPECT_EQ(tellers.count(firstWriterId), 1u);
}

// Many exchanges at once, the disk slow and the caller slow to hear: each
// writer goes only once its intent is on disk, the caller is told of
// records in order and only of what is on disk (by the writers, or by the
// teller and never a writer), and the records land in the file numbered in
// order whichever thread wrote them.
TEST(JournalWriter, WritersAtOnceGoOnlyOnceTheirIntentIsOnDisk) {
  for (const bool teller : {false, true}) {
    SCOPED_TRACE(teller ? "with the flusher and the teller" : "the writers flushing and telling");
    TMemoryFile file;
    file.SlowSyncs(std::chrono::microseconds(300));
    constexpr int kThreads = 8, kRecords = 60;
    std::vector<std::string> faults;
    std::mutex faultsLock;
    const auto fault = [&](std::string what) {
      std::lock_guard lock(faultsLock);
      faults.push_back(std::move(what));
    };
    std::uint64_t lastTold = 0;
    std::vector<std::thread::id> tellers;
    std::set<std::thread::id> writers;
    {
      TJournalWriter writer(file, NewJournal());
      if (teller) writer.StartThreads();
      writer.OnDurable = [&](std::uint64_t n) {
        tellers.push_back(std::this_thread::get_id());
        if (n <= lastTold) fault("told " + std::to_string(n) + " after " + std::to_string(lastTold));
        if (ScanJournal(file.Durable()).Records <= n) fault("told of record " + std::to_string(n) + " before it was on disk");
        lastTold = n;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // flushes go on meanwhile
      };
      std::vector<std::thread> exchanges;
      for (int t = 0; t < kThreads; ++t)
        exchanges.emplace_back([&, t] {
          for (int i = 0; i < kRecords; ++i) {
            const std::uint64_t line = 2 + static_cast<std::uint64_t>(t * kRecords + i);
            const std::uint64_t intent = writer.Write({TEntryKind::Intent, line, ""});
            writer.WaitDurable(intent);
            if (ScanJournal(file.Durable()).Records <= intent)
              fault("intent " + std::to_string(intent) + " let go before it was on disk");
            writer.Write({TEntryKind::Sent, line, "0"});
          }
        });
      for (std::thread& t : exchanges) {
        writers.insert(t.get_id());
        t.join();
      }
      writer.Flush();
      EXPECT_LT(writer.Flushes(), std::uint64_t{kThreads * kRecords});  // intents shared flushes
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    const TJournalScan scan = ScanJournal(file.Durable());  // numbered in order, or it throws
    EXPECT_EQ(scan.ValidBytes, file.Bytes().size());
    EXPECT_EQ(lastTold + 1, scan.Records);
    // With the teller, never a writer (whose request would wait for it).
    const std::size_t byWriters = static_cast<std::size_t>(
        std::count_if(tellers.begin(), tellers.end(), [&](std::thread::id id) { return writers.count(id) > 0; }));
    if (teller) EXPECT_EQ(byWriters, 0u);
    else EXPECT_GT(byWriters, 0u);
    ASSERT_EQ(scan.Entries.size(), 2u * kThreads * kRecords);
    // Each line's intent comes before its outcome.
    std::map<std::uint64_t, TEntryKind> seen;
    for (const TJournalEntry& e : scan.Entries) {
      if (e.Kind == TEntryKind::Sent) {
        EXPECT_EQ(seen[e.Line], TEntryKind::Intent) << e.Line;
      }
      seen[e.Line] = e.Kind;
    }
  }
}

TEST(JournalWriter, OutcomesWaitForTheNextFlushOrForSomeoneAskingForThem) {
  TMemoryFile file;
  std::vector<std::uint64_t> told;
  {
    TJournalWriter writer(file, NewJournal());
    writer.OnDurable = [&](std::uint64_t n) {
      told.push_back(n);
      EXPECT_EQ(std::this_thread::get_id(), kTestThread);  // by the call that made the flush
    };
    writer.Flush();  // nothing written: nothing to flush
    EXPECT_EQ(writer.Flushes(), 0u);
    EXPECT_EQ(file.Bytes(), "");  // a journal that never got an entry stays empty

    const std::uint64_t outcome = writer.Write({TEntryKind::NotSent, 2, "refused"});
    EXPECT_EQ(outcome, 2u);  // the header is record 0, the run record 1
    EXPECT_EQ(writer.Flushes(), 0u);
    writer.WaitDurable(outcome);  // asked for: flushed, and OnDurable told
    EXPECT_EQ(writer.Flushes(), 1u);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{2}));

    writer.Write({TEntryKind::Uncertain, 3, "Read Timeout"});
    EXPECT_EQ(writer.Flushes(), 1u);
    writer.FlushSoon();  // for an outcome that should not wait for the next intent
    EXPECT_EQ(writer.Flushes(), 2u);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 3}));

    writer.Write({TEntryKind::Sent, 4, "0"});
    EXPECT_EQ(writer.Flushes(), 2u);
  }
  // Closing the writer takes the last outcome to disk.
  EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 3, 4}));
  const TJournalScan scan = ScanJournal(file.Durable());
  EXPECT_EQ(scan.Batch, kBatch);
  EXPECT_EQ(scan.Runs, std::vector<TJournalRun>{kRun});
  EXPECT_EQ(scan.Entries.size(), 3u);
}

TEST(JournalWriter, AFailedWriteOrFlushFailsEverythingAfter) {
  {
    TMemoryFile file;
    TJournalWriter writer(file, NewJournal());
    writer.WaitDurable(writer.Write({TEntryKind::Intent, 2, ""}));
    file.FailAppends();
    EXPECT_THROW(writer.Write({TEntryKind::Sent, 2, "0"}), EJournalWriteError);
    const std::string torn = file.Bytes();
    try {
      writer.Write({TEntryKind::Intent, 3, ""});
      ADD_FAILURE() << "written after a failed write";
    } catch (const EJournalWriteError& e) {
      EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
    }
    EXPECT_EQ(file.Bytes(), torn);  // nothing after the part-written record
    EXPECT_EQ(ScanJournal(torn).Entries.size(), 1u);  // which reads as a torn tail
  }
  {
    TMemoryFile file;
    TJournalWriter writer(file, NewJournal());
    file.FailSyncs();
    const std::uint64_t intent = writer.Write({TEntryKind::Intent, 2, ""});
    EXPECT_THROW(writer.WaitDurable(intent), EJournalWriteError);
    EXPECT_THROW(writer.Write({TEntryKind::Intent, 3, ""}), EJournalWriteError);
    EXPECT_THROW(writer.Flush(), EJournalWriteError);
  }
}

// --- the journal file ---------------------------------------------------------

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "batch.csv.journal").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  fs::path dir_;
  std::string path_;
};

TEST_F(JournalFile, CreatesAppendsFromThreadsAndReopens) {
  {
    TJournal journal(path_, kBatch, {"list.csv", 400});
    EXPECT_TRUE(journal.Created());
    EXPECT_TRUE(journal.Earlier().empty());
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_THROW(TJournal(path_, kBatch), EJournalRefused);  // one run at a time
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < 50; ++i) journal.Append({TEntryKind::Intent, t * 1000 + i, ""});
      });
    for (auto& t : threads) t.join();
    EXPECT_LE(journal.Flushes(), 400u);
  }
  TJournal again(path_, kBatch);
  EXPECT_FALSE(again.Created());
  EXPECT_EQ(again.Earlier().size(), 400u);
  EXPECT_EQ(LastEntries(again.Earlier().ToVector()).size(), 400u);
  ASSERT_EQ(again.Scanned().Runs.size(), 1u);
  const TJournalRun& run = again.Scanned().Runs[0];
  EXPECT_EQ(run.BatchFile, (fs::current_path() / "list.csv").string());
  EXPECT_EQ(run.Records, 400u);
  EXPECT_NEAR(static_cast<double>(run.Started), static_cast<double>(std::time(nullptr)), 600);
}

// The earlier entries are read in place from the file's bytes, the runs'
// records between them left out, in either layout, and stay readable
// while the run appends.
TEST_F(JournalFile, EarlierEntriesAreReadFromTheFileInEitherLayout) {
  for (const int version : {1, 2}) {
    const TJournalScan scan = ScanOf(Sample(), version);
    Put(EncodeJournal(scan));
    TJournal journal(path_, kBatch, kRun);
    const TJournalEntries earlier = journal.Earlier();
    EXPECT_EQ(earlier.size(), scan.Entries.size()) << version;
    journal.Append({TEntryKind::Intent, 9, std::string(5000, 'x')});
    EXPECT_EQ(earlier.ToVector(), scan.Entries) << version;
    EXPECT_EQ(journal.Earlier().ToVector(), scan.Entries) << version;
  }
}

TEST_F(JournalFile, TornTailIsCutBeforeAppending) {
  const std::string bytes = EncodeJournal(ScanOf(Sample(), 2));
  const TJournalScan whole = ScanJournal(bytes);
  const std::string torn = EncodeEntry({TEntryKind::Sent, 9, "0"}, whole.Records);
  Put(bytes + torn.substr(0, torn.size() - 1));
  TJournalRun run = kRun;
  run.FirstEntry = whole.Entries.size();
  {
    TJournal journal(path_, kBatch, run);
    EXPECT_EQ(journal.Earlier().ToVector(), whole.Entries);
    EXPECT_EQ(journal.TornBytes(), torn.size() - 1);
    journal.Append({TEntryKind::Intent, 9, ""});
  }
  EXPECT_EQ(Bytes(), bytes + EncodeRun(run, whole.Records) + EncodeEntry({TEntryKind::Intent, 9, ""}, whole.Records + 1));
}

// The file runs ahead of its records by zero bytes, cut off when the run
// ends; a run that dies leaves them, and they read as a torn tail.
TEST_F(JournalFile, ZerosAheadOfTheRecordsAreCutOffOrReadAsATornTail) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TJournal* journal = new TJournal(path_, kBatch, kRun);
    journal->Append({TEntryKind::Intent, 2, ""});
    journal->Write({TEntryKind::Sent, 2, "0"});
    _exit(fs::file_size(path_) > Bytes().find_last_not_of('\0') + 1 ? 0 : 1);  // no clean-up: a crash
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no zeros ahead of the records";
  const std::string crashed = Bytes();
  {
    TJournal journal(path_, kBatch, kRun);
    EXPECT_EQ(journal.Earlier().ToVector(), (std::vector<TJournalEntry>{{TEntryKind::Intent, 2, ""}, {TEntryKind::Sent, 2, "0"}}));
    EXPECT_GT(journal.TornBytes(), 0u);
    journal.Append({TEntryKind::Intent, 3, ""});
  }
  const std::string bytes = Bytes();
  EXPECT_EQ(ScanJournal(bytes).ValidBytes, bytes.size());  // cut off at the end of the run
  EXPECT_EQ(ScanJournal(bytes).Entries.size(), 3u);
  EXPECT_EQ(bytes.substr(0, ScanJournal(crashed).ValidBytes), crashed.substr(0, ScanJournal(crashed).ValidBytes));
}

TEST_F(JournalFile, OldLayoutIsReadAndContinuedInIt) {
  const TJournalScan old = ScanOf(Sample(), 1);
  const std::string bytes = EncodeJournal(old);
  Put(bytes);
  {
    TJournal journal(path_, kBatch, kRun);
    EXPECT_EQ(journal.Earlier().ToVector(), old.Entries);
    journal.Append({TEntryKind::Intent, 7, ""});
  }
  EXPECT_EQ(Bytes(), bytes + EncodeEntry({TEntryKind::Intent, 7, ""}, 0, 1));
}

TEST_F(JournalFile, DamageIsRefusedWithWhereAndWhatToDo) {
  std::string bytes = EncodeJournal(ScanOf(Sample(), 2));
  const std::size_t at = EncodeHeader(kBatch).size() + EncodeRun(kRun, 1).size() + 4;
  bytes[at] ^= 0x20;  // the first entry's length
  Put(bytes);
  try {
    TJournal journal(path_, kBatch);
    ADD_FAILURE() << "taken";
  } catch (const EJournalDamaged& e) {
    const std::string what = e.what();
    const std::string offset = std::to_string(at - 4);
    EXPECT_EQ(e.Offset(), at - 4);
    for (const std::string& says : std::vector<std::string>{"is damaged", "at byte " + offset, "nothing sent", "truncate -s " + offset})
      EXPECT_NE(what.find(says), std::string::npos) << says << ": " << what;
  }
  EXPECT_EQ(Bytes(), bytes);  // left as it was
}

TEST_F(JournalFile, RefusesWhatIsNotThisBatchsJournal) {
  const TJournalScan sample = ScanOf(Sample(), 2);
  Put(EncodeJournal(sample));
  try {
    TJournal journal(path_, IdentifyBatch("tel\n1\n3\n"));
    ADD_FAILURE() << "another batch's journal was taken";
  } catch (const EJournalOfAnotherBatch& e) {
    EXPECT_NE(std::string(e.what()).find("another batch"), std::string::npos) << e.what();
    EXPECT_EQ(e.Scan().Entries, sample.Entries);  // what it holds, for a message about it
    EXPECT_EQ(e.Scan().Runs.back().BatchFile, kRun.BatchFile);
    EXPECT_NEAR(static_cast<double>(e.LastWritten()), static_cast<double>(std::time(nullptr)), 600);
  }
  for (const std::string& other : {std::string("tel,message\n"), std::string("x")}) {
    Put(other);
    EXPECT_THROW(TJournal(path_, kBatch), EJournalRefused) << other;
    EXPECT_EQ(Bytes(), other);  // someone's file is left as it was
  }
  std::string header = EncodeHeader(kBatch);
  header[1] ^= 1;
  Put(header);
  try {
    TJournal journal(path_, kBatch);
    ADD_FAILURE() << "a damaged header was taken";
  } catch (const EJournalRefused& e) {
    EXPECT_NE(std::string(e.what()).find("header is damaged"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TJournal("/dev/zero", kBatch), EJournalRefused);  // would read forever
  // A header cut short right after creation is a journal that never got going.
  for (const int version : {2, 1}) {
    Put(EncodeHeader(kBatch, version).substr(0, 7));
    EXPECT_TRUE(TJournal(path_, kBatch).Created());
  }
}

}  // namespace
