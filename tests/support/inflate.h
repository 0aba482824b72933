// Undoes the server's response compression in tests: gzip or raw zlib
// (deflate) bodies of up to 1 MiB.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace orvik::testing {

inline std::string Inflate(std::string_view in, bool gzip) {
  z_stream zs{};
  inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

}  // namespace orvik::testing
