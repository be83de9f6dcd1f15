// SPDX-License-Identifier: Apache-2.0
#include "gateway/byte_source.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

// Ten bytes with a step of 4 arrive as 4, 4, 2, then 0, which callers take as the close.
std::size_t TMemoryByteSource::Read(char* buffer, std::size_t capacity, int /*timeoutMs*/) {
  std::size_t n = std::min(capacity, bytes_.size() - pos_);
  if (step_ != 0) n = std::min(n, step_);
  if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tarvik
