/*
 * names.h: how a provider's group and column names become Prometheus metric and label names.
 *
 * A metric is named <namespace>_<group>_<column>, each part in snake case made of [a-z0-9_]
 * ("DiskFreeMB" -> "disk_free_mb", "HTTPServer" -> "http_server", anything else -> "_", runs of
 * "_" collapsed), then the column's unit as a base-unit suffix ("ms" -> "_seconds" with the
 * value scaled by 0.001), unless the name already ends with it. A counter's family name carries
 * no "_total" (the writers add it); a gauge whose name would end in a suffix Prometheus reserves
 * for other types (_total, _count, _sum, _bucket, _info, _created) gets "_value" appended, so
 * that promtool accepts the exposition and no two families claim the same sample name.
 */
#ifndef CPCI_BRIDGE_NAMES_H_
#define CPCI_BRIDGE_NAMES_H_

#include <string>
#include <string_view>

#include "model.h"

namespace bridge {

// `raw` in snake case of [a-z0-9_], without leading or trailing "_"; empty when `raw` holds no
// letter or digit. Cannot fail.
std::string snakeName(std::string_view raw);

// A column's unit as the base unit the name is suffixed with, and the factor that turns the
// column's values into that unit.
struct BaseUnit {
    std::string suffix;  // "seconds", "bytes", "ratio", ...; empty: no unit
    double scale = 1;
};

// Known units (case-insensitive): time (ns, us, ms, s, min, h, d and their long names) to
// seconds; sizes (B, kB/KiB, MB/MiB, GB/GiB, TB/TiB and long names) to bytes; percent to ratio.
// Any other unit is kept as its snake case, unscaled. Cannot fail.
BaseUnit baseUnit(std::string_view unit);

// The family name of a column: <ns>_<group>_<column>[_<unit>], with the rules above for
// `type`. A Counter's "_total" at the end of the column's name is dropped (the writers put it
// back). Never empty; starts with a letter or "_". Cannot fail.
std::string familyName(std::string_view ns, std::string_view group, std::string_view column,
                       const BaseUnit& unit, MetricType type);

// A label name from a column name: snake case, "_" before a leading digit, "column" when
// nothing is left; never starts with "__". Cannot fail.
std::string labelName(std::string_view raw);

// Whether `name` is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label name
// ([a-zA-Z_][a-zA-Z0-9_]*, not "__"-prefixed).
bool validMetricName(std::string_view name);
bool validLabelName(std::string_view name);

}  // namespace bridge

#endif  // CPCI_BRIDGE_NAMES_H_
