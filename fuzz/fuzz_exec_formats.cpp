// cpci-exec's output parsers on arbitrary output. The first bytes choose the format, the
// header handling, the separator and the column types; the rest is the output, parsed whole and
// again cut in two at a point the input chooses. Both must give the same rows, and every value
// must be valid UTF-8 without control characters other than tab, line feed and carriage return.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "formats.h"

namespace {

bool sendable(const std::string& v) {
    std::string copy;
    cpci_exec::appendSanitized(v, &copy);
    return copy == v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    using namespace cpci_exec;
    FormatSpec format;
    format.kind = static_cast<Format>(data[0] % 5);
    format.header = static_cast<Header>((data[0] / 5) % 3);
    static const char* const kSeparators[] = {"", ",", ";", "|", "::"};
    format.separator = kSeparators[(data[0] / 15) % 5];
    if (format.kind == Format::Csv && format.separator.size() != 1) format.separator = ",";
    if (format.kind != Format::Fields && format.kind != Format::Csv) {
        format.separator.clear();
        format.header = Header::None;
    }
    std::vector<Column> columns;
    static const char* const kNames[] = {"a", "b", "id", "n"};
    for (int i = 0; i <= data[1] % 4; ++i) {
        Column c;
        c.name = kNames[i];
        c.type = static_cast<ColumnType>((data[1] >> (2 + i)) % 3);
        columns.push_back(c);
    }
    std::string output(reinterpret_cast<const char*>(data + 3), size - 3);
    size_t cut = output.empty() ? 0 : data[2] % (output.size() + 1);

    ParsedTable whole = parseOutput(columns, format, output);
    OutputParser parser(columns, format);
    parser.feed(output.data(), cut);
    parser.feed(output.data() + cut, output.size() - cut);
    ParsedTable pieces = parser.finish();

    if (whole.text != pieces.text || whole.starts != pieces.starts) __builtin_trap();
    if (whole.dropped != pieces.dropped) __builtin_trap();
    if (whole.values() % columns.size() != 0) __builtin_trap();
    for (size_t i = 0; i < whole.values(); ++i) {
        std::string v(whole.view(i));
        if (v.size() != strlen(whole.value(i)) || !sendable(v)) __builtin_trap();
        if (!fitsType(v, columns[i % columns.size()].type)) __builtin_trap();
    }
    return 0;
}
