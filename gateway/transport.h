// SPDX-License-Identifier: Apache-2.0
// A byte transport for one exchange: a plain TCP connection or TLS over
// one.  The protocol code writes the request and reads the reply through
// this, whatever lies underneath.
#pragma once

#include <string_view>

#include "gateway/byte_source.h"

namespace tarvik {

// Which way traced bytes went.
enum class TTraceDirection { Sent, Received };

class TTransport : public TByteSource {
 public:
  // Writes all of `bytes`; `more`: further bytes follow at once.
  virtual void Write(std::string_view bytes, bool more) = 0;
  virtual bool IsOpen() const = 0;
  // Whether any byte of the request has gone out.
  virtual bool RequestWritten() const = 0;
};

}  // namespace tarvik
