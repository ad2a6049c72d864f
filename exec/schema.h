/*
 * schema.h: `cpci-exec --schema`, the column schema of the configured groups as the JSON
 * document cpci-bridge reads (docs/bridge.md, "Schemas"): every table, every event source and
 * the health table, each with its version and its columns' names and types.
 */
#ifndef CPCI_EXEC_SCHEMA_H_
#define CPCI_EXEC_SCHEMA_H_

#include <string>

#include "config.h"

namespace cpci_exec {

// The document for `config`, one line ending in a newline.
std::string schemaDocument(const Config& config);

// When the arguments ask for --schema (with --config FILE or --config=FILE besides), prints
// the document of that configuration, or its errors, sets *status to the program's exit status
// and returns true; otherwise returns false and touches nothing.
bool schemaMode(int argc, char** argv, const std::string& defaultConfig, int* status);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_SCHEMA_H_
