// cpci-exec's bounded line splitter and its CSV reader on arbitrary output. The first byte
// chooses the bound (1 to 64 bytes), the second and third where the output is cut; the rest is
// the output. The splitter must hand out the same lines wherever the output is cut, the lines of
// a plain model (each line at most the bound, a longer one reported once), and the CSV reader
// the same rows whole and cut, no value longer than the bound, every value sendable.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "formats.h"
#include "lines.h"

namespace {

// The splitter's events: a line as "L<text>", a line over the bound as "T".
std::vector<std::string> split(const std::string& output, size_t maxLine,
                               const std::vector<size_t>& cuts) {
    cpci_exec::LineSplitter s(maxLine);
    std::vector<std::string> events;
    auto line = [&](std::string_view l) {
        if (l.size() > maxLine) __builtin_trap();
        events.push_back("L" + std::string(l));
    };
    auto tooLong = [&] { events.push_back("T"); };
    size_t at = 0;
    for (size_t cut : cuts) {
        s.feed(output.data() + at, cut - at, line, tooLong);
        at = cut;
    }
    s.feed(output.data() + at, output.size() - at, line, tooLong);
    s.finish(line);
    if (s.pending()) __builtin_trap();
    return events;
}

std::vector<std::string> model(const std::string& output, size_t maxLine) {
    std::vector<std::string> events;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        size_t end = nl == std::string::npos ? output.size() : nl;
        if (end - start > maxLine)
            events.push_back("T");
        else if (nl != std::string::npos || end > start)
            events.push_back("L" + output.substr(start, end - start));
        start = end + 1;
    }
    return events;
}

bool sendable(std::string_view v) {
    std::string copy;
    cpci_exec::appendSanitized(v, &copy);
    return copy == v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    using namespace cpci_exec;
    size_t maxLine = 1 + data[0] % 64;
    std::string output(reinterpret_cast<const char*>(data + 3), size - 3);
    size_t a = output.empty() ? 0 : data[1] % (output.size() + 1);
    size_t b = output.empty() ? 0 : data[2] % (output.size() + 1);
    if (a > b) std::swap(a, b);

    std::vector<std::string> whole = split(output, maxLine, {});
    if (whole != split(output, maxLine, {a, b})) __builtin_trap();
    if (whole != model(output, maxLine)) __builtin_trap();

    std::vector<Column> columns(1 + data[0] / 64);
    for (size_t c = 0; c < columns.size(); ++c) columns[c].name = std::string(1, (char)('a' + c));
    FormatSpec csv;
    csv.kind = Format::Csv;
    csv.separator = (data[1] & 1) ? ";" : ",";
    csv.header = static_cast<Header>(data[2] % 3);
    ParsedTable t = parseOutput(columns, csv, output, maxLine);
    OutputParser p(columns, csv, maxLine);
    p.feed(output.data(), a);
    p.feed(output.data() + a, b - a);
    p.feed(output.data() + b, output.size() - b);
    ParsedTable cut = p.finish();
    if (t.text != cut.text || t.starts != cut.starts || t.dropped != cut.dropped) __builtin_trap();
    if (t.values() % columns.size() != 0) __builtin_trap();
    for (size_t i = 0; i < t.values(); ++i) {
        std::string_view v = t.view(i);
        // A value is at most its record, which is held to the bound (line feeds included); made
        // sendable, a byte may become three.
        if (v.size() > 3 * (maxLine + 1) || !sendable(v)) __builtin_trap();
    }
    return 0;
}
