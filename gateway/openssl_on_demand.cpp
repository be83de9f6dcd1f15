// SPDX-License-Identifier: Apache-2.0
#include "gateway/openssl_on_demand.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "gateway/errors.h"

namespace tarvik::openssl {
namespace {

// Loads libssl once per process and looks its functions up by name; the outcome of that one load,
// a handle or an error text, serves every later call of Function.
constexpr const char* kLibrary = "libssl.so.3";

struct TLibrary {
  void* Handle = nullptr;
  std::string Error;
};

const TLibrary& Library() {
  static TLibrary library;
  static std::once_flag loaded;
  // A failed dlopen returns normally from the lambda, so it counts as done: it is not tried again,
  // and later calls throw with the same text.
  std::call_once(loaded, [] {
    // Bound at once, as the programs bind their own symbols: see the
    // top-level CMakeLists.txt.
    library.Handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library.Handle) {
      const char* error = dlerror();
      library.Error = error ? error : "not found";
    }
  });
  return library;
}

}  // namespace

void* Function(const char* name) {
  const TLibrary& library = Library();
  if (!library.Handle)
    throw ETlsError(std::string("TLS is not available: cannot load OpenSSL (") + kLibrary + "): " + library.Error,
                    true);
  dlerror();
  // A lookup through a handle also searches the libraries loaded as its dependencies, which is how
  // libcrypto's functions are found.
  void* function = dlsym(library.Handle, name);
  if (!function)
    throw ETlsError(std::string("TLS is not available: OpenSSL (") + kLibrary + ") has no " + name, true);
  return function;
}

}  // namespace tarvik::openssl
