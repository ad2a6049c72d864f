/*
 * utf8.h: text made valid UTF-8 before it reaches an exposition or a JSON answer. Prometheus
 * fails a whole target on one invalid byte in a label value, so every provider text goes
 * through here first.
 */
#ifndef CPCI_BRIDGE_UTF8_H_
#define CPCI_BRIDGE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s);

// Appends `s` to `out` with each maximal invalid subsequence replaced by U+FFFD. Returns
// whether anything was replaced. Cannot fail.
bool appendValidUtf8(std::string_view s, std::string* out);

// The longest prefix of the valid UTF-8 text `s` that is at most `maxBytes` long and ends on a
// character boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);

}  // namespace bridge

#endif  // CPCI_BRIDGE_UTF8_H_
