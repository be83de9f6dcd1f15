// SPDX-License-Identifier: Apache-2.0
#include "send/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarvik {

// Zeroes both core-size limits, which child processes inherit, then clears the dumpable flag.
void MakeProcessNonDumpable() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace tarvik
