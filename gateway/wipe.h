// Wiping secrets (the password, its digest, a request body that holds it)
// from memory once they have served, in a way the compiler cannot drop as
// a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

void Wipe(void* data, std::size_t size);
// Wipes the whole capacity, not only the current size, then empties it.
void Wipe(std::string& text);

}  // namespace tarvik
