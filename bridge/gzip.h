/*
 * gzip.h: a response body compressed for Content-Encoding: gzip, and what an Accept-Encoding
 * header asks for.
 */
#ifndef CPCI_BRIDGE_GZIP_H_
#define CPCI_BRIDGE_GZIP_H_

#include <string>
#include <string_view>

namespace bridge {

// Whether `acceptEncoding` accepts gzip (gzip, x-gzip or *, with a weight above 0).
bool acceptsGzip(std::string_view acceptEncoding);

// `data` as one gzip member (zlib, fast level: a scrape is latency-bound). On failure returns
// false and leaves *out empty.
bool gzipCompress(std::string_view data, std::string* out);

}  // namespace bridge

#endif  // CPCI_BRIDGE_GZIP_H_
