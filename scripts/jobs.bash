# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that build: how many jobs the build (and what else
# a script runs side by side) may use.  --jobs N wins, then the standard
# CMAKE_BUILD_PARALLEL_LEVEL, then the number of cores.  A script sets jobs
# from its --jobs option, then calls use_jobs, which checks the count and
# exports it for cmake --build.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# use_jobs SCRIPT
use_jobs() {
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || {
    echo "$1: the job count (--jobs or CMAKE_BUILD_PARALLEL_LEVEL) must be a positive number, not '$jobs'" >&2
    exit 2
  }
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
}
