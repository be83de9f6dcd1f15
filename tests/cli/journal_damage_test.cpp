// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send --batch rerun on a damaged journal, as a process against
// the scripted loopback gateway: a bit flipped in every byte of a real
// journal, a journal of the first layout with the reproducer's flip, and
// torn tails.  Damage before the end is refused with exit status 2 and
// nothing sent; a torn tail costs at most the last record, which is then
// listed as uncertain, never sent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/journal.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik::cli;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

constexpr const char* kOk = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";
constexpr const char* kCsv = "tel,message\n1,a\n2,b\n3,c\n";
constexpr const char* kAllSent =
    "2\t1\tsent\t错误代码：0\n"
    "3\t2\tsent\t错误代码：0\n"
    "4\t3\tsent\t错误代码：0\n";
constexpr const char* kLastUncertain =
    "2\t1\tsent\t错误代码：0\n"
    "3\t2\tsent\t错误代码：0\n"
    "4\t3\tuncertain\tthe run that sent it stopped while the request may have been on its way; the gateway may "
    "have it\n";

class JournalDamage : public tarvik::fixture::SenderProcessTest {
 protected:
  void SetUp() override {
    SenderProcessTest::SetUp();
    csv_ = (dir_ / "b.csv").string();
    journal_ = csv_ + ".journal";
    std::ofstream(csv_, std::ios::binary) << kCsv;
    gw_.SetDefault(TScript::Reply(kOk));
  }
  tarvik::fixture::TSenderRun Rerun() { return Run({"--gateway", gw_.HostPort(), "--batch", csv_}); }
  void PutJournal(const std::string& bytes) const {
    std::ofstream(journal_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Journal() const {
    std::ifstream in(journal_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string csv_, journal_;
  TFakeGateway gw_;
};

// A completed run's journal (header, run record, intent and outcome of
// three records), one bit flipped in each byte in turn.
TEST_F(JournalDamage, AFlipAnywhereIsRefusedOrCostsTheLastOutcome) {
  const auto first = Rerun();
  ASSERT_EQ(first.Status, 0) << first.Err;
  ASSERT_EQ(gw_.Connections(), 3u);
  const std::string good = Journal();
  const std::size_t lastRecord = good.size() - EncodeEntry({TEntryKind::Sent, 4, "0"}, 0).size();

  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
    PutJournal(flipped);
    const auto rerun = Rerun();
    const std::string what = "byte " + std::to_string(at) + ": " + rerun.Err;
    EXPECT_EQ(gw_.Connections(), 3u) << what;  // nothing answered is sent again
    if (at < lastRecord) {
      EXPECT_EQ(rerun.Status, 2) << what;
      EXPECT_EQ(rerun.Out, "") << what;
      EXPECT_NE(rerun.Err.find("is damaged"), std::string::npos) << what;
      EXPECT_NE(rerun.Err.find("nothing sent"), std::string::npos) << what;
      EXPECT_EQ(Journal(), flipped) << what;  // left as it was
    } else {
      EXPECT_EQ(rerun.Status, 1) << what;
      EXPECT_EQ(rerun.Out, kLastUncertain) << what;
      EXPECT_EQ(Journal(), good.substr(0, lastRecord)) << what;  // the torn tail cut off
    }
  }
}

// The reproducer: a journal as older versions wrote it, three records
// sent, one bit of the first entry's length flipped (byte 59).  It was
// taken as a torn tail and every record sent again.
TEST_F(JournalDamage, TheOldLayoutsFlippedLengthIsRefused) {
  std::ifstream in(csv_, std::ios::binary);
  const std::string csv(std::istreambuf_iterator<char>(in), {});
  std::string old = EncodeHeader(IdentifyBatch(csv), 1);
  for (std::uint64_t line = 2; line <= 4; ++line)
    old += EncodeEntry({TEntryKind::Intent, line, ""}, 0, 1) + EncodeEntry({TEntryKind::Sent, line, "0"}, 0, 1);
  std::string flipped = old;
  flipped[59] ^= 0x01;
  PutJournal(flipped);
  const auto refused = Rerun();
  EXPECT_EQ(refused.Status, 2) << refused.Err;
  EXPECT_NE(refused.Err.find("the record at byte 53 has a length that runs past the end"), std::string::npos)
      << refused.Err;
  EXPECT_NE(refused.Err.find("truncate -s 53"), std::string::npos) << refused.Err;
  EXPECT_EQ(gw_.Connections(), 0u);

  PutJournal(old);  // whole, it is read and goes on
  const auto rerun = Rerun();
  EXPECT_EQ(rerun.Status, 0) << rerun.Err;
  EXPECT_EQ(rerun.Out, kAllSent);
  EXPECT_EQ(gw_.Connections(), 0u);
}

TEST_F(JournalDamage, TornTailsAreCutAndTheRecordListed) {
  ASSERT_EQ(Rerun().Status, 0);
  const std::string good = Journal();
  const std::size_t lastRecord = good.size() - EncodeEntry({TEntryKind::Sent, 4, "0"}, 0).size();
  const struct {
    const char* name;
    std::string bytes;
    int status;
    const char* out;
  } rows[] = {
      {"the last outcome cut short", good.substr(0, good.size() - 2), 1, kLastUncertain},
      {"the last outcome's head only", good.substr(0, lastRecord + 5), 1, kLastUncertain},
      {"zero bytes where the file grew", good + std::string(512, '\0'), 0, kAllSent},
  };
  for (const auto& row : rows) {
    PutJournal(row.bytes);
    const auto rerun = Rerun();
    EXPECT_EQ(rerun.Status, row.status) << row.name << ": " << rerun.Err;
    EXPECT_EQ(rerun.Out, row.out) << row.name;
    EXPECT_EQ(gw_.Connections(), 3u) << row.name;
  }
}

}  // namespace
