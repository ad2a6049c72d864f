/*
 * api_json.h: the JSON answers of /api/v1/providers and /api/v1/tables/{provider}/{group}.
 * Pure functions from the model to bytes; text is made valid UTF-8 on the way out.
 *
 * /api/v1/providers:
 *   {"providers": [{"name", "state", "groups": [{"group", "version"}], "restarts",
 *                   "last_start_unix", "last_error", "next_start_in_seconds"}]}
 * /api/v1/tables/{provider}/{group}, one entry per collection of that group:
 *   {"provider", "group", "collections": [{"name", "labels": {...}, "success", "error",
 *     "duration_seconds", "last_success_unix", "age_seconds", "served",
 *     "columns": [{"name", "type", "unit", "help"}], "rows": [{"<column>": value, ...}]}]}
 * A text value is a string; an integer or number value is a JSON number, or the string "NaN",
 * "+Inf" or "-Inf"; a value the provider did not send, or one that is not a number in a
 * numeric column, is null. Rows are present only while the collection is served.
 */
#ifndef CPCI_BRIDGE_API_JSON_H_
#define CPCI_BRIDGE_API_JSON_H_

#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace bridge {

inline constexpr const char kJsonContentType[] = "application/json; charset=utf-8";

std::string providersJson(const std::vector<ProviderStatus>& providers);

// The collections of `snapshot` that belong to `provider` and `group`.
std::string tableJson(const Snapshot& snapshot, const std::string& provider,
                      const std::string& group);

// Every collection of `snapshot`, each as in tableJson with "provider" and "group" first:
//   {"collections": [{"provider", "group", "name", ...}]}   (for --once --format json)
std::string snapshotJson(const Snapshot& snapshot);

// One event as one line of the event stream (newline-delimited JSON, ending in "\n"):
//   {"sequence", "time_unix", "provider", "group", "kind", "values": {"<column>": value, ...}}
// Values as in the rows of tableJson; values beyond the columns under c<N> names. Never
// contains a newline before the last byte. Cannot fail.
std::string eventJson(const Event& event);

// {"error": message}
std::string errorJson(std::string_view message);

}  // namespace bridge

#endif  // CPCI_BRIDGE_API_JSON_H_
