/*
 * families.h: one collection's rows as metric families, with the guards that keep one bad row
 * or value from spoiling an exposition.
 *
 * Numeric columns (integer, number) become one family each: a gauge, or a counter where the
 * column says so. Text columns chosen as labels (every text column when the schema chooses
 * none) label each row's samples. A group without numeric columns gives an info family
 * (<ns>_<group>_info, value 1) per row instead. Every sample also carries provider="<name>"
 * and the collection's configured labels.
 *
 * Guards, each counted in ConversionStats:
 *  - a value that is not a number (or a NaN or negative counter) costs its one sample;
 *  - a row whose label set an earlier row already gave is dropped whole;
 *  - rows past the series cap (Collection::maxSeries, else the default) are dropped whole;
 *  - invalid UTF-8 in a label value is replaced by U+FFFD; a label value longer than the cap
 *    is cut at a character boundary.
 * Values are read as Prometheus writes them: decimal or exponent notation, NaN, +Inf, -Inf
 * (any case, "Inf" without a sign too), and scaled to the column's base unit.
 *
 * Family names follow names.h; a Counter's name is without "_total", an Info's without
 * "_info". Two columns that give the same name keep the first; the later is counted as a
 * conflict.
 */
#ifndef CPCI_BRIDGE_FAMILIES_H_
#define CPCI_BRIDGE_FAMILIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace bridge {

struct NamingOptions {
    std::string ns = "cpci";                // first part of every collection's metric names
    int64_t defaultMaxSeries = 50000;       // when Collection::maxSeries is 0
    std::size_t maxLabelValueBytes = 1024;  // longer label values are cut

    bool operator==(const NamingOptions& o) const {
        return ns == o.ns && defaultMaxSeries == o.defaultMaxSeries &&
               maxLabelValueBytes == o.maxLabelValueBytes;
    }
    bool operator!=(const NamingOptions& o) const { return !(*this == o); }
};

// What a conversion (or a whole rendering) dropped or changed, for the health series.
struct ConversionStats {
    int64_t rows = 0;                 // rows looked at
    int64_t series = 0;               // samples produced
    int64_t duplicateRows = 0;        // dropped: same label set as an earlier row
    int64_t overCapRows = 0;          // dropped: the series cap was reached
    int64_t badValues = 0;            // samples lost to a value that is not a valid number
    int64_t replacedUtf8 = 0;         // label values in which invalid UTF-8 was replaced
    int64_t truncatedLabels = 0;      // label values cut to the length cap
    int64_t conflictingFamilies = 0;  // families dropped: their name was taken already

    ConversionStats& operator+=(const ConversionStats& o);
    int64_t droppedRows() const { return duplicateRows + overCapRows; }
};

struct Conversion {
    std::vector<Family> families;
    ConversionStats stats;
    NamingOptions options;  // what it was made with: a writer with others converts again
};

// The collection's families, or none when it is not served (Collection::served false).
// Cannot fail.
Conversion convertCollection(const Collection& c, const NamingOptions& options);

// Reads a sample value as the formats spell them; false for anything else (empty, blanks, hex,
// trailing text).
bool parseSampleValue(std::string_view text, double* value);

}  // namespace bridge

#endif  // CPCI_BRIDGE_FAMILIES_H_
