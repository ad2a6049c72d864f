/*
 * Decides from an Accept-Encoding header whether gzip may be used, and compresses a whole body in
 * one call. The two functions share no state; a caller asks the first before using the second.
 */
#include "gzip.h"

#include <zlib.h>

#include <cstdlib>

namespace bridge {

bool acceptsGzip(std::string_view header) {
    bool star = false, gzip = false, gzipRefused = false;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t comma = header.find(',', pos);
        if (comma == std::string_view::npos) comma = header.size();
        std::string_view item = header.substr(pos, comma - pos);
        pos = comma + 1;
        const std::size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
        while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
        double q = 1;
        if (semi != std::string_view::npos) {
            std::string_view param = item.substr(semi + 1);
            while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                const std::string v(param.substr(2));
                char* end = nullptr;
                q = std::strtod(v.c_str(), &end);
                // A weight with no number in it counts as 0, that is, as a refusal.
                if (end == v.c_str()) q = 0;
            }
        }
        std::string c(coding);
        for (char& ch : c) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (c == "gzip" || c == "x-gzip") {
            if (q > 0)
                gzip = true;
            else
                gzipRefused = true;
        } else if (c == "*" && q > 0) {
            star = true;
        }
    }
    // A refusal of gzip by name beats the wildcard: "*, gzip;q=0" sets star and gzipRefused and
    // gives false, while "*" alone gives true.
    return gzip || (star && !gzipRefused);
}

bool gzipCompress(std::string_view data, std::string* out) {
    out->clear();
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Room for the worst case, so the single deflate call with Z_FINISH can reach the end of the
    // stream.
    out->resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    zs.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t written = out->size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        out->clear();
        return false;
    }
    out->resize(written);
    return true;
}

}  // namespace bridge
