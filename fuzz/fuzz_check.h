// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: a check that turns a broken invariant into a
// crash that libFuzzer reports (with the input saved), in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
