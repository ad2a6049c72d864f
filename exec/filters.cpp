// Filter items mapped to the names a command sees, once per start notice.
#include "filters.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "cache.h"

extern char** environ;

namespace cpci_exec {

std::string commandFilterName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'a' && c <= 'z')
            out += (char)(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '_';
    }
    return out;
}

std::size_t filterEnvironmentRoom() {
    static const std::size_t room = [] {
        long max = sysconf(_SC_ARG_MAX);
        std::size_t total = max > 0 ? (std::size_t)max : 128 * 1024;
        std::size_t used = 64 * 1024;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            used += strlen(*e) + 1 + sizeof(char*);
        return total > used ? total - used : 0;
    }();
    return room;
}

FilterSet prepareFilter(const FilterItems& items, std::size_t room) {
    FilterSet set;
    std::unordered_set<std::string> seen;
    seen.reserve(items.size());
    set.items.reserve(items.size());
    std::size_t bytes = 0;
    for (const auto& [name, value] : items) {
        std::string shown = commandFilterName(name);
        if (!seen.insert(shown).second) {
            set.dropped.push_back(name);
            continue;
        }
        // CPCI_FILTER_ NAME = value NUL, and its pointer in the environment's array.
        std::size_t variable = 12 + shown.size() + 1 + value.size() + 1;
        if (variable > kMaxFilterVariable && set.refused.empty())
            set.refused = "filter item " + name + " is " + std::to_string(variable) +
                          " bytes as a variable, more than " + std::to_string(kMaxFilterVariable) +
                          " that one may take";
        bytes += variable + sizeof(char*);
        set.items.emplace_back(std::move(shown), value);
    }
    if (set.refused.empty() && bytes > room)
        set.refused = std::to_string(set.items.size()) + " filter items take " +
                      std::to_string(bytes) + " bytes as variables, more than the " +
                      std::to_string(room) + " a command's environment has room for";
    std::sort(set.items.begin(), set.items.end());
    set.key = cacheKey(set.items);
    return set;
}

}  // namespace cpci_exec
