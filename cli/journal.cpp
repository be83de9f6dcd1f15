// SPDX-License-Identifier: Apache-2.0
#include "cli/journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest/md5.h"

namespace tarvik::cli {
namespace {

constexpr std::uint8_t kHeaderType = 1;
constexpr std::string_view kMagic = "tarvik-sms journal 1";
constexpr std::size_t kRecordHead = 9;  // checksum, length, type

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetLe(std::string_view in, std::size_t pos, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  return value;
}

std::string Record(std::uint8_t type, std::string_view payload) {
  std::string typeAndPayload;
  typeAndPayload.reserve(1 + payload.size());
  typeAndPayload += static_cast<char>(type);
  typeAndPayload += payload;
  std::string out;
  out.reserve(kRecordHead + payload.size());
  PutLe(out, Crc32c(typeAndPayload), 4);
  PutLe(out, payload.size(), 4);
  out += typeAndPayload;
  return out;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TBatchIdentity IdentifyBatch(std::string_view bytes) {
  return {Md5OfText(bytes), bytes.size()};
}

std::string EncodeHeader(const TBatchIdentity& batch) {
  std::string payload(kMagic);
  payload.append(reinterpret_cast<const char*>(batch.Digest.data()), batch.Digest.size());
  PutLe(payload, batch.Size, 8);
  return Record(kHeaderType, payload);
}

std::string EncodeEntry(const TJournalEntry& entry) {
  std::string payload;
  payload.reserve(8 + entry.Text.size());
  PutLe(payload, entry.Line, 8);
  payload += entry.Text;
  return Record(static_cast<std::uint8_t>(entry.Kind), payload);
}

TJournalScan ScanJournal(std::string_view bytes) {
  TJournalScan scan;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.size() < kRecordHead) break;  // torn head
    const std::uint64_t length = GetLe(rest, 4, 4);
    if (length > rest.size() - kRecordHead) break;  // torn payload
    const std::string_view typeAndPayload = rest.substr(8, 1 + length);
    if (Crc32c(typeAndPayload) != GetLe(rest, 0, 4)) {
      // The last record, or zero bytes to the end where the file grew
      // before its data reached the disk: torn.  Anything else is damage.
      const bool last = kRecordHead + length == rest.size();
      const bool zeros = rest.find_first_not_of('\0') == std::string_view::npos;
      if (last || zeros || !scan.Batch) break;
      throw EJournalRefused("the journal is damaged (a bad record at byte " + std::to_string(pos) +
                            " with more after it)");
    }
    const auto type = static_cast<std::uint8_t>(typeAndPayload[0]);
    const std::string_view payload = typeAndPayload.substr(1);
    if (!scan.Batch) {
      if (type != kHeaderType || payload.size() != kMagic.size() + 16 + 8 ||
          payload.substr(0, kMagic.size()) != kMagic)
        throw EJournalRefused("the file is not a tarvik-sms journal");
      TBatchIdentity batch;
      std::memcpy(batch.Digest.data(), payload.data() + kMagic.size(), 16);
      batch.Size = GetLe(payload, kMagic.size() + 16, 8);
      scan.Batch = batch;
    } else {
      if (type < static_cast<std::uint8_t>(TEntryKind::Intent) ||
          type > static_cast<std::uint8_t>(TEntryKind::Uncertain) || payload.size() < 8)
        throw EJournalRefused("the journal holds a record of an unknown kind at byte " +
                              std::to_string(pos));
      scan.Entries.push_back(
          {static_cast<TEntryKind>(type), GetLe(payload, 0, 8), std::string(payload.substr(8))});
    }
    pos += kRecordHead + length;
    scan.ValidBytes = pos;
  }
  return scan;
}

std::map<std::uint64_t, TJournalEntry> LastEntries(const std::vector<TJournalEntry>& entries) {
  std::map<std::uint64_t, TJournalEntry> last;
  for (const TJournalEntry& entry : entries) last[entry.Line] = entry;
  return last;
}

TJournal::TJournal(const std::string& path, const TBatchIdentity& batch) : path_(path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw EJournalWriteError(Errno("cannot open the journal '" + path + "'"));
  struct stat st{};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A device or a pipe would read forever or not at all.
    close(fd_);
    fd_ = -1;
    throw EJournalRefused("the journal '" + path + "' must be a regular file");
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
    throw EJournalRefused("the journal '" + path + "' is in use by another run");
  }
  try {
    std::string bytes;
    for (char buffer[65536];;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EJournalWriteError(Errno("cannot read the journal '" + path + "'"));
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    TJournalScan scan;
    try {
      scan = ScanJournal(bytes);
    } catch (const EJournalRefused& e) {
      throw EJournalRefused("the journal '" + path + "' cannot be used: " + e.what());
    }
    if (!scan.Batch && !bytes.empty() && bytes.find_first_not_of('\0') != std::string::npos &&
        EncodeHeader(batch).compare(0, bytes.size(), bytes) != 0)
      // Only a header cut short by a crash right after creation may be
      // overwritten; any other file is someone's data.
      throw EJournalRefused("'" + path + "' is not a tarvik-sms journal; nothing sent");
    if (scan.Batch && !(*scan.Batch == batch))
      throw EJournalRefused("the journal '" + path +
                            "' belongs to another batch (the batch file's content has changed "
                            "since it was written); nothing sent.  Give another --journal for "
                            "the new content, or remove the old journal");
    earlier_ = std::move(scan.Entries);
    if (scan.ValidBytes != bytes.size()) {
      // A torn tail from a crash: cut it off so that new records follow
      // whole ones.
      if (ftruncate(fd_, static_cast<off_t>(scan.ValidBytes)) != 0 || fdatasync(fd_) != 0)
        throw EJournalWriteError(Errno("cannot repair the journal '" + path + "'"));
    }
    if (lseek(fd_, static_cast<off_t>(scan.ValidBytes), SEEK_SET) < 0)
      throw EJournalWriteError(Errno("cannot seek in the journal '" + path + "'"));
    if (!scan.Batch) {
      created_ = true;
      WriteAll(EncodeHeader(batch));
      if (fdatasync(fd_) != 0) throw EJournalWriteError(Errno("cannot flush the journal '" + path + "'"));
      // The new name must be on disk too, or a crash could lose the file.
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
    flusher_ = std::thread([this] { Flusher(); });
  } catch (...) {
    close(fd_);
    fd_ = -1;
    throw;
  }
}

TJournal::~TJournal() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    written_cv_.notify_all();
    flusher_.join();
  }
  if (fd_ >= 0) close(fd_);
}

void TJournal::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EJournalWriteError(Errno("cannot write the journal '" + path_ + "'"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TJournal::Append(const TJournalEntry& entry) { WaitDurable(Write(entry)); }

std::uint64_t TJournal::Write(const TJournalEntry& entry) {
  const std::string record = EncodeEntry(entry);
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) throw EJournalWriteError(failure_);
  try {
    WriteAll(record);
  } catch (const EJournalWriteError& e) {
    failure_ = e.what();
    throw;
  }
  ++written_;
  written_cv_.notify_one();
  return written_;
}

void TJournal::WaitDurable(std::uint64_t sequence) {
  std::unique_lock lock(mutex_);
  durable_cv_.wait(lock, [&] { return durable_ >= sequence || !failure_.empty(); });
  if (durable_ < sequence) throw EJournalWriteError(failure_);
}

void TJournal::Flush() {
  std::uint64_t written;
  {
    std::lock_guard lock(mutex_);
    written = written_;
  }
  WaitDurable(written);
}

void TJournal::Flusher() {
  std::unique_lock lock(mutex_);
  for (;;) {
    written_cv_.wait(lock, [&] { return written_ > durable_ || stop_ || !failure_.empty(); });
    if (!failure_.empty() || (stop_ && written_ == durable_)) return;
    const std::uint64_t target = written_;
    lock.unlock();
    const bool ok = fdatasync(fd_) == 0;
    const std::string message = ok ? std::string() : Errno("cannot flush the journal '" + path_ + "'");
    if (ok && OnDurable) OnDurable(target);
    lock.lock();
    if (ok) durable_ = target;
    else failure_ = message;
    durable_cv_.notify_all();
  }
}

}  // namespace tarvik::cli
