#include "gateway/wipe.h"

#include <cstring>

namespace tarvik {

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void Wipe(std::string& text) {
  // The bytes up to capacity() may still hold an older, longer value.
  text.resize(text.capacity());
  Wipe(text.data(), text.size());
  text.clear();
}

}  // namespace tarvik
