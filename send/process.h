// SPDX-License-Identifier: Apache-2.0
// Process-wide protection of the secrets a send holds.
#pragma once

namespace tarvik {

// No core file, and no ptrace or /proc/PID/mem by other processes of the
// same user: PR_SET_DUMPABLE 0 and RLIMIT_CORE 0.  Called first thing by
// both programs.  Best effort: a failure is not reported.
void MakeProcessNonDumpable();

}  // namespace tarvik
