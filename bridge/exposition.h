/*
 * exposition.h: the Prometheus text format 0.0.4 and OpenMetrics 1.0.0, written from a
 * Snapshot. Pure functions: no socket, no clock, no sample timestamps.
 *
 * A Snapshot's collections are converted (families.h; a collection's own Conversion is used
 * when it was made with the same NamingOptions) and families of the same name from
 * several collections (collects sharing a group, or two providers with a group of the same
 * name) are merged into one, as both formats require one group of lines per name. A family
 * whose name, or one of whose sample names, another family of a different kind already holds
 * is dropped and counted as a conflict; the bridge's own families (Snapshot::own) are placed
 * first in that contest, so no provider can shadow them, and are written last.
 * A sample whose label set the family already holds is dropped and counted as a duplicate.
 *
 * Names of Snapshot::own families follow the Family record: a Counter's without "_total", an
 * Info's without "_info". Label values and HELP texts of every family are escaped for the
 * format and made valid UTF-8.
 */
#ifndef CPCI_BRIDGE_EXPOSITION_H_
#define CPCI_BRIDGE_EXPOSITION_H_

#include <string>
#include <string_view>
#include <vector>

#include "families.h"
#include "model.h"

namespace bridge {

enum class Format { Text, OpenMetrics };

// The exact Content-Type of each format.
inline constexpr const char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char kOpenMetricsContentType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
const char* contentType(Format format);

// The format an Accept header asks for: OpenMetrics when application/openmetrics-text (version
// 1.0.0 or none) has the highest weight among the types offered here, else the text format
// (also for an empty or unparseable header, and when nothing offered is acceptable).
Format negotiateFormat(std::string_view accept);

// Per collection (in the order of Snapshot::collections), what its rendering dropped.
struct RenderStats {
    std::vector<ConversionStats> collections;
    ConversionStats total() const;
};

// The whole exposition; OpenMetrics ends in "# EOF". `stats` may be null. Cannot fail.
std::string renderExposition(const Snapshot& snapshot, Format format, const NamingOptions& options,
                             RenderStats* stats = nullptr);

// Appends one family's lines (nothing for a family without samples). Cannot fail.
void appendFamily(const Family& family, Format format, std::string* out);

// Appends `v` as the formats spell it: shortest round-trip decimal, NaN, +Inf, -Inf.
void appendValue(double v, std::string* out);

}  // namespace bridge

#endif  // CPCI_BRIDGE_EXPOSITION_H_
