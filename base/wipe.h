// SPDX-License-Identifier: Apache-2.0
// Wiping secrets (the password, its digest, a request body that holds it)
// from memory once they have served, in a way the compiler cannot drop as
// a dead store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

void Wipe(void* data, std::size_t size);
// Wipes the whole capacity, not only the current size, then empties it.
void Wipe(std::string& text);

// Appends to a string that holds a secret.  Where the string has to grow,
// its bytes move to a larger buffer and the old buffer is wiped before it
// is freed, so that growing leaves no copy behind.  The first buffer is
// never the string's own small inline one (which a move would copy and
// leave behind), but one on the heap.
void AppendSecret(std::string& secret, std::string_view bytes);
void AppendSecret(std::string& secret, char c);
// Makes room for `capacity` bytes in a string that holds a secret, growing
// it as AppendSecret does.
void ReserveSecret(std::string& secret, std::size_t capacity);

// Wipes a string when the scope ends, on every way out.
class TWipeGuard {
 public:
  explicit TWipeGuard(std::string& text) : text_(text) {}
  ~TWipeGuard() { Wipe(text_); }
  TWipeGuard(const TWipeGuard&) = delete;
  TWipeGuard& operator=(const TWipeGuard&) = delete;

 private:
  std::string& text_;
};

}  // namespace tarvik
