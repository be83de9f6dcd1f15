// SPDX-License-Identifier: Apache-2.0
// The sender's input reading: whole files and streams of every size around
// the sizes it reads in, and the limits on both.
#include "cli/input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;

// Bytes that show a piece read twice, lost or out of place.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  for (std::size_t i = 97; i < n; i += 100) bytes[i] = '\n';
  return bytes;
}

class InputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvik-input-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& bytes) {
    const fs::path path = dir_ / "input";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir_;
};

// The sizes about a page and a block (64 KiB), the reads' sizes.
constexpr std::size_t kSizes[] = {0, 1, 4095, 4096, 4097, 12289, 65535, 65536, 65537, 200001};

TEST_F(InputFile, IsReadWholeWhateverItsSize) {
  for (const std::size_t size : kSizes) {
    const std::string bytes = Pattern(size);
    EXPECT_EQ(ReadFile(Write(bytes), "the file"), bytes) << size << " bytes";
  }
}

TEST_F(InputFile, OverTheLimitIsRefusedFromItsSizeOrAsItIsRead) {
  const std::string path = Write(Pattern(70000));
  EXPECT_THROW(ReadFile(path, "the file", {69999, UINT64_MAX, ""}), EInputTooLarge);
  EXPECT_EQ(ReadFile(path, "the file", {70000, UINT64_MAX, ""}).size(), 70000u);
  // A device reports no size: the limit holds as it is read.
  EXPECT_THROW(ReadFile("/dev/zero", "the file", {100000, UINT64_MAX, ""}), EInputTooLarge);
}

// A first line and the rest from a pipe, written in pieces of odd sizes
// while it is read.
TEST(InputStream, GivesTheFirstLineAndTheRestWhateverTheirSizes) {
  for (const std::size_t size : kSizes) {
    const std::string rest = Pattern(size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      const std::string all = "secret-line\n" + rest;
      for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, all.size() - at);
        ASSERT_EQ(write(fds[1], all.data() + at, n), static_cast<ssize_t>(n));
      }
      close(fds[1]);
    });
    TFdReader reader(fds[0], "standard input");
    EXPECT_EQ(reader.ReadLine(), "secret-line") << size;
    EXPECT_EQ(reader.ReadAll(), rest) << size << " bytes";
    writer.join();
    close(fds[0]);
  }
}

TEST(InputStream, OverTheLimitIsRefused) {
  const int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TFdReader reader(fd, "standard input");
  EXPECT_THROW(reader.ReadAll({300000, UINT64_MAX, ""}), EInputTooLarge);
  close(fd);
}

}  // namespace
}  // namespace tarvik::cli
