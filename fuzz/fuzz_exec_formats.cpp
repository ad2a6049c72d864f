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

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The blank-separated format without header, as its description reads, value by value: lines
// at each line feed (the last one without it too) without a final CR; blank lines skipped;
// fields at runs of blanks, the last column taking the rest of the line, trimmed; a line with
// another number of fields, or a value not of its column's type, dropped; values made
// sendable. The parser takes a one-pass path for plain lines and this general one for the
// others, so the model holds both to the same rows.
std::vector<std::string> fieldsModel(const std::vector<cpci_exec::Column>& columns,
                                     const std::string& output, size_t* dropped) {
    std::vector<std::string> values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && blank(line[i])) ++i;
            if (i == line.size()) break;
            if (fields.size() + 1 == columns.size()) {
                size_t last = line.size();
                while (blank(line[last - 1])) --last;
                fields.push_back(line.substr(i, last - i));
                break;
            }
            size_t from = i;
            while (i < line.size() && !blank(line[i])) ++i;
            fields.push_back(line.substr(from, i - from));
        }
        if (fields.empty()) continue;  // a blank line
        bool fits = fields.size() == columns.size();
        for (size_t c = 0; fits && c < columns.size(); ++c)
            fits = cpci_exec::fitsType(fields[c], columns[c].type);
        if (!fits) {
            ++*dropped;
            continue;
        }
        for (const std::string& f : fields) {
            values.emplace_back();
            cpci_exec::appendSanitized(f, &values.back());
        }
    }
    return values;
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
    // The rest of the first byte: JSON Pointers and rows for the JSON formats, header texts
    // (some with blanks) for header "names".
    const int extras = data[0] / 75;
    static const char* const kPointers[] = {"/a/0", "/b", "", "/~1/~0"};
    static const char* const kHeaders[] = {"a b", "b", "id n", "n"};
    for (size_t i = 0; i < columns.size(); ++i) {
        bool json = format.kind == Format::JsonArray || format.kind == Format::JsonLines;
        if (json && (extras & 1)) columns[i].pointer = kPointers[i];
        if (format.header == Header::Names && (extras & 1)) columns[i].header = kHeaders[i];
        if (json && (extras & 2)) format.rows = "/a";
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
    if (format.kind == Format::Fields && format.separator.empty() &&
        format.header == Header::None) {
        size_t dropped = 0;
        std::vector<std::string> model = fieldsModel(columns, output, &dropped);
        if (model.size() != whole.values() || dropped != whole.dropped) __builtin_trap();
        for (size_t i = 0; i < model.size(); ++i) {
            if (model[i] != whole.view(i)) __builtin_trap();
        }
    }
    return 0;
}
