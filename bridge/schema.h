/*
 * schema.h: the column schema a provider describes for its groups, as a small JSON document
 * (docs/bridge.md, "Schemas"):
 *
 *   {"schema": 1,
 *    "groups": [{"name": "DiskUse", "version": 1,
 *                "columns": [{"name": "mount", "type": "text"},
 *                            {"name": "free", "type": "integer", "unit": "bytes",
 *                             "help": "Free space"}]}]}
 *
 * Types are "text", "integer" and "number"; "help" and "unit" are optional, and so is "label"
 * (false: a text column that is not made a label, such as a free text; text columns are labels
 * by default). Unknown keys are
 * ignored, so that a later version can add some; a wrong type of a known key is an error.
 */
#ifndef CPCI_BRIDGE_SCHEMA_H_
#define CPCI_BRIDGE_SCHEMA_H_

#include <cstddef>
#include <string>
#include <vector>

#include "model.h"

namespace bridge {

constexpr std::size_t kMaxSchemaBytes = 1u << 20;

// Parses a schema document. True with the groups in *groups; false with a reason in *error.
// Text columns are labels (Column::label), numeric ones gauges. Cannot throw.
bool parseSchema(const std::string& text, std::vector<GroupSchema>* groups, std::string* error);

// The document for `groups`, one line ending in a newline.
std::string formatSchema(const std::vector<GroupSchema>& groups);

// The schema of `group` in `groups` whose version is `version` (or any when the schema's
// version is 0), or null.
const GroupSchema* findSchema(const std::vector<GroupSchema>& groups, const std::string& group,
                              int version);

}  // namespace bridge

#endif  // CPCI_BRIDGE_SCHEMA_H_
