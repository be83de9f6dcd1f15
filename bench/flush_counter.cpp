// SPDX-License-Identifier: Apache-2.0
// flush_counter: loaded with LD_PRELOAD into a program that a benchmark
// runs, it counts the program's fdatasync and fsync calls and, when the
// program ends, appends "fdatasync N fsync M" as one line to the file that
// TARVIK_FLUSH_COUNT names.  The calls themselves go on to the C library
// unchanged, so the timing is the program's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> gFdatasync{0}, gFsync{0};

using TSync = int (*)(int);

TSync Next(const char* name) { return reinterpret_cast<TSync>(dlsym(RTLD_NEXT, name)); }

struct TReport {
  ~TReport() {
    const char* path = std::getenv("TARVIK_FLUSH_COUNT");
    if (!path) return;
    // One write() with O_APPEND, so that the lines of several processes
    // (the timing wrapper and the program) never mix.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "fdatasync %lu fsync %lu\n", gFdatasync.load(), gFsync.load());
    if (n > 0) (void)!write(fd, line, static_cast<std::size_t>(n));
    close(fd);
  }
} gReport;

}  // namespace

extern "C" int fdatasync(int fd) {
  static const TSync next = Next("fdatasync");
  ++gFdatasync;
  return next(fd);
}

extern "C" int fsync(int fd) {
  static const TSync next = Next("fsync");
  ++gFsync;
  return next(fd);
}
