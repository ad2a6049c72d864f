/*
 * Builds the whole page as one string, from top to bottom, out of values the caller has already
 * gathered. Text that comes in from the caller is cleaned and escaped right where it is appended,
 * while markup literals are appended as they stand, so a new field needs the same wrapping. A name
 * in a link is percent-encoded first and HTML-escaped second. Times and ages go through small
 * formatters that turn missing or impossible numbers into a word or a dash. There is no shared
 * state.
 */
#include "landing_page.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "utf8.h"

namespace bridge {

// The text is made valid UTF-8 before the loop looks at single bytes. The bytes of a multi-byte
// UTF-8 character are all 0x80 or above, so none can be mistaken for one of the five escaped
// characters. Each input byte is visited once, so an ampersand just written is not escaped again:
// R&D becomes R&amp;D.
std::string escapeHtml(std::string_view text) {
    std::string valid;
    appendValidUtf8(text, &valid);
    std::string out;
    out.reserve(valid.size() + 16);
    for (const char c : valid) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // The cast matters where char is signed: without it the bytes of a multi-byte
            // character would be negative, count as below 0x20 and be replaced.
            default:
                // Control characters other than white space are not allowed in HTML text.
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
                    c == 0x7f) {
                    // These three bytes are U+FFFD, the replacement character, in UTF-8.
                    out += "\xEF\xBF\xBD";
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Works on raw bytes, without the UTF-8 repair of escapeHtml(), so a name reaches the server
// exactly as it is. For example "a b/c" becomes a%20b%2Fc.
std::string encodeQueryValue(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Unsigned, because a negative char would index outside kHex below.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

// Zero, negative and NaN fail the first test, as NaN > 0 is false. Infinity needs the second,
// since converting it to time_t is undefined. Fractions of a second are cut off.
std::string utcTime(double unix) {
    if (!(unix > 0) || !std::isfinite(unix)) return "never";
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "never";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// One decimal, so 12.34 gives "12.3 s"; a negative or non-finite age gives a dash.
std::string seconds(double s) {
    if (!std::isfinite(s) || s < 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

}  // namespace

std::string renderLandingPage(const LandingPage& page) {
    std::string h;
    const std::string name = escapeHtml(page.name);
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<title>" + name + "</title>\n";
    h += "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;"
         "margin-bottom:1.5em}th,td{border:1px solid #999;padding:.2em .6em;text-align:left}"
         ".failed{color:#a00}</style>\n";
    h += "</head>\n<body>\n";
    h += "<h1>" + name + "</h1>\n";
    h += "<p>Version <span id=\"version\">" + escapeHtml(page.version) + "</span>; page made " +
         escapeHtml(utcTime(page.nowUnix)) + ".</p>\n";
    // The links are relative, so they still work when the page is served under a path prefix.
    h += "<ul>\n<li><a href=\"metrics\">/metrics</a>: every provider and the bridge's own "
         "series</li>\n<li><a href=\"api/v1/providers\">/api/v1/providers</a>: the providers as "
         "JSON</li>\n<li><a href=\"api/v1/events\">/api/v1/events</a>: the event stream</li>\n"
         "</ul>\n";

    h += "<h2>Providers</h2>\n";
    h += "<table id=\"providers\">\n<tr><th>Provider</th><th>State</th><th>Restarts</th>"
         "<th>Last error</th><th>Series</th></tr>\n";
    for (const ProviderStatus& p : page.providers) {
        const std::string pn = escapeHtml(p.name);
        // The link encodes the raw p.name, not pn: encoding the escaped form would send the entity
        // text as part of the name.
        h += "<tr class=\"provider\" data-provider=\"" + pn + "\"><td>" + pn + "</td><td>" +
             escapeHtml(p.state) + "</td><td>" + std::to_string(p.restarts) + "</td><td>" +
             escapeHtml(p.lastError) +
             "</td><td><a href=\"probe?provider=" + escapeHtml(encodeQueryValue(p.name)) +
             "\">/probe</a></td></tr>\n";
    }
    h += "</table>\n";

    h += "<h2>Collections</h2>\n";
    h += "<table id=\"collections\">\n<tr><th>Collection</th><th>Provider</th><th>Group</th>"
         "<th>Last attempt</th><th>Last success</th><th>Age served</th></tr>\n";
    for (const CollectionStatus& c : page.collections) {
        const std::string cn = escapeHtml(c.name);
        h += "<tr class=\"collection\" data-collection=\"" + cn + "\"><td>" + cn + "</td><td>" +
             escapeHtml(c.provider) + "</td><td>" + escapeHtml(c.group) + "</td>";
        if (c.success) {
            h += "<td>ok</td>";
        } else {
            h += "<td class=\"failed\">failed" +
                 (c.error.empty() ? std::string() : ": " + escapeHtml(c.error)) + "</td>";
        }
        // Without a success there is no age to show, so the cell gets a dash whatever ageSeconds
        // holds.
        h += "<td>" + escapeHtml(utcTime(c.lastSuccessUnix)) + "</td><td>" +
             (c.lastSuccessUnix > 0 ? seconds(c.ageSeconds) : std::string("-")) + "</td></tr>\n";
    }
    h += "</table>\n</body>\n</html>\n";
    return h;
}

}  // namespace bridge
