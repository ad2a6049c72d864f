/*
 * textfile.h: the exposition as a file for node_exporter's textfile collector, for hosts where
 * node_exporter runs already and no port may be opened. The program calls writeTextfile() at
 * each interval with a fresh snapshot.
 *
 * The file is DIR/cpci_bridge.prom in the text format 0.0.4 (node_exporter reads no other, and
 * skips a file with timestamps; the writer emits none). It is written whole to a temporary file
 * in DIR (".cpci_bridge.prom.XXXXXX": a leading dot and no .prom suffix, so the collector never
 * reads it), flushed to disk, given mode 0644 and renamed over the old one: the collector sees
 * the old file or the new, never part of one.
 */
#ifndef CPCI_BRIDGE_TEXTFILE_H_
#define CPCI_BRIDGE_TEXTFILE_H_

#include <string>

#include "exposition.h"
#include "families.h"
#include "model.h"

namespace bridge {

inline constexpr const char kTextfileName[] = "cpci_bridge.prom";

// Writes `snapshot` to `dir`/cpci_bridge.prom. On failure returns false with *error set; the
// old file is left as it was and no temporary file stays behind. `stats` may be null.
bool writeTextfile(const std::string& dir, const Snapshot& snapshot, const NamingOptions& naming,
                   std::string* error, RenderStats* stats = nullptr);

}  // namespace bridge

#endif  // CPCI_BRIDGE_TEXTFILE_H_
