/*
 * landing_page.h: the page at "/": the program's name and version, each provider with its
 * state, restarts and last error, each collection with its last success and the age of what is
 * served, and links to /metrics, /api/v1/providers and /probe per provider. Plain HTML without
 * scripts or outside resources; every text from a provider or the configuration is escaped
 * (and made valid UTF-8), in text and in attributes alike, and names in links are
 * percent-encoded. A pure function: the time it shows comes from its caller.
 */
#ifndef CPCI_BRIDGE_LANDING_PAGE_H_
#define CPCI_BRIDGE_LANDING_PAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace bridge {

inline constexpr const char kHtmlContentType[] = "text/html; charset=utf-8";

struct LandingPage {
    std::string name;
    std::string version;
    std::vector<ProviderStatus> providers;
    std::vector<CollectionStatus> collections;
    double nowUnix = 0;  // shown as the page's time
};

std::string renderLandingPage(const LandingPage& page);

// `text` for HTML text and double-quoted attributes: & < > " ' escaped, invalid UTF-8
// replaced.
std::string escapeHtml(std::string_view text);

// `text` as one query value: everything but unreserved characters percent-encoded.
std::string encodeQueryValue(std::string_view text);

}  // namespace bridge

#endif  // CPCI_BRIDGE_LANDING_PAGE_H_
