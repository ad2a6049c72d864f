/*
 * filters.h: the filter items of a start notice, in the form a command sees them.
 *
 * An item's name reaches a command in one form only: in capitals, every byte other than a
 * letter or a digit as _ ("host" and "Host" are HOST, "a-b" is A_B). That form names the item's
 * CPCI_FILTER_ variable, is the name its {NAME} placeholder is matched with (a placeholder's
 * name is taken in the same form, so {host} is {HOST}), and is what no_leading_dash names. When
 * two items of one notice come to one name, the first one of the notice is kept and the later
 * ones are dropped (and named for the trace), so that a variable and a placeholder of one run
 * never hold different values.
 *
 * A FilterSet is made once, when the start notice arrives: its items mapped, sorted and made
 * unique, its cache key, and whether it can reach a command at all (its variables must fit in
 * the room the system leaves for a command's environment). Every request of the notice then
 * shares it.
 */
#ifndef CPCI_EXEC_FILTERS_H_
#define CPCI_EXEC_FILTERS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner.h"

namespace cpci_exec {

// The name of a filter item as a command sees it: capitals, every other byte than a letter or
// a digit as _. Cannot fail.
std::string commandFilterName(std::string_view name);

struct FilterSet {
    FilterItems items;                 // (name as a command sees it, value), sorted, one per name
    std::string key;                   // cacheKey(items)
    std::vector<std::string> dropped;  // item names whose name an earlier item had taken
    std::string refused;  // not empty: why the items cannot reach a command (they are too large)
};

// Bytes that one variable (NAME=value and its end) may take in a command's environment.
constexpr std::size_t kMaxFilterVariable = 128 * 1024;

// Bytes that the filter variables of one run may take together: the system's room for a
// command's arguments and environment, less the program's own environment and 64 KiB for the
// command's arguments and its `env`. Read once. Cannot fail.
std::size_t filterEnvironmentRoom();

// The items of one start notice, in their order, made into a FilterSet; `room` bounds the
// bytes of their variables together (filterEnvironmentRoom() when serving). Cannot fail.
FilterSet prepareFilter(const FilterItems& items, std::size_t room);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_FILTERS_H_
