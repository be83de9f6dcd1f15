// SPDX-License-Identifier: Apache-2.0
// The user asked for something that cannot be done as asked (a bad option,
// an unusable settings file, a missing input): nothing was sent.  Both
// programs report it and stop.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvik {

// Hint: the command line itself is wrong, so a pointer to --help helps.
class EUsageError : public std::runtime_error {
 public:
  explicit EUsageError(const std::string& what, bool hint = false)
      : std::runtime_error(what), hint_(hint) {}
  bool Hint() const { return hint_; }

 private:
  bool hint_;
};

}  // namespace tarvik
