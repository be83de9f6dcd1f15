// SPDX-License-Identifier: Apache-2.0
#include "base/wipe.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

namespace {

// Larger than any small-string buffer, so that a secret starts on the heap.
constexpr std::size_t kFirstSecretCapacity = 64;

}  // namespace

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void Wipe(std::string& text) {
  // The bytes up to capacity() may still hold an older, longer value.
  text.resize(text.capacity());
  Wipe(text.data(), text.size());
  text.clear();
}

void ReserveSecret(std::string& secret, std::size_t capacity) {
  if (capacity <= secret.capacity() && secret.capacity() >= kFirstSecretCapacity) return;
  std::string grown;
  grown.reserve(std::max({capacity, 2 * secret.capacity(), kFirstSecretCapacity}));
  grown.append(secret);
  Wipe(secret);
  secret.swap(grown);
}

void AppendSecret(std::string& secret, std::string_view bytes) {
  ReserveSecret(secret, secret.size() + bytes.size());
  secret.append(bytes);
}

void AppendSecret(std::string& secret, char c) { AppendSecret(secret, std::string_view(&c, 1)); }

}  // namespace tarvik
