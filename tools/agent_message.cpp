/*
 * Turns one decoded provider message into text for a terminal. formatMessage picks a layout by
 * message kind and hands the rows of data responses and events to formatTable, while error codes
 * go through codeText. Cell text and column names are first escaped by printable and then
 * shortened by cut, so the limit applies to what is shown and an escape counts with its full
 * length. Nothing here keeps state between calls.
 */
#include "agent_message.h"

#include <cstdio>
#include <vector>

#include "cpci.h"

namespace cpci_agent {

namespace {

// Shows control characters so that one value stays on one line.
std::string printable(const std::string& value) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so they miss the control character test
    // and UTF-8 text passes through unchanged.
    for (unsigned char c : value) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            // An escape such as \x1b takes four characters and the terminating NUL, so eight bytes
            // are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Display width: counts UTF-8 lead bytes, so multi-byte characters align.
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é"
        // counts as one.
        if ((c & 0xC0) != 0x80) n++;
    }
    return n;
}

std::string cut(const std::string& text, std::size_t maxWidth) {
    if (maxWidth == 0 || width(text) <= maxWidth) return text;
    // Three places are kept for the dots: with maxWidth 10, a text of 12 characters keeps 7 and
    // ends up 10 wide. Limits of 1 to 3 keep nothing, which leaves the dots alone.
    std::size_t keep = maxWidth > 3 ? maxWidth - 3 : 0, n = 0, i = 0;
    for (; i < text.size(); i++) {
        // The loop stops at the lead byte of the first character to drop, so i falls between
        // characters and a multi-byte one is never split.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == keep) break;
    }
    return text.substr(0, i) + "...";
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// "code N", explained when N is one of the library's failure codes.
std::string codeText(long code) {
    static const long kLibraryCodes[] = {CP_ERR_NO_PORT,  CP_ERR_CONNECT,  CP_ERR_STATE,
                                         CP_ERR_WRITE,    CP_ERR_NO_GROUP, CP_ERR_NO_REQUEST,
                                         CP_ERR_NO_MEMORY};
    std::string out = "code " + std::to_string(code);
    for (long known : kLibraryCodes) {
        if (code == known) {
            // The cast cannot lose anything, because code has just been found equal to one of the
            // listed constants.
            return out + " (as a cp_* result: " + cp_ErrorText(static_cast<int>(code)) + ")";
        }
    }
    return out;
}

}  // namespace

std::string formatFilterItem(const FilterItem& f) {
    std::string item = f.name;
    // An item with neither operator nor value is printed as its bare name; a value without an
    // operator gets "=".
    if (f.op || f.value) item += " " + (f.op ? *f.op : std::string("=")) + " ";
    if (f.value) item += *f.value;
    if (f.logicalOp) item += " " + *f.logicalOp;
    return item;
}

std::string formatTable(const std::vector<Row>& rows, std::size_t maxWidth,
                        const std::vector<std::string>& columnNames) {
    // Without rows there is no header either, even when column names are given, so a message with
    // 0 rows prints just its heading line.
    if (rows.empty()) return "";
    std::size_t columns = columnNames.size();
    // The table is as wide as the longest row or the name list, whichever is larger, since rows
    // may differ in length.
    for (const auto& row : rows) columns = row.size() > columns ? row.size() : columns;
    // Cell 0 of each line is the row number; the header's cells are the names, then numbers.
    std::vector<std::vector<std::string>> cells;
    cells.emplace_back(1, "");
    for (std::size_t c = 1; c <= columns; c++) {
        cells[0].push_back(c <= columnNames.size() ? cut(printable(columnNames[c - 1]), maxWidth)
                                                   : std::to_string(c));
    }
    for (std::size_t r = 0; r < rows.size(); r++) {
        cells.emplace_back(1, std::to_string(r + 1));
        for (const Value& value : rows[r])
            cells.back().push_back(value ? cut(printable(*value), maxWidth) : std::string());
    }
    // Index 0 belongs to the row numbers, hence one more entry than there are columns.
    std::vector<std::size_t> widths(columns + 1, 0);
    for (const auto& line : cells) {
        for (std::size_t c = 0; c < line.size(); c++) {
            if (width(line[c]) > widths[c]) widths[c] = width(line[c]);
        }
    }
    std::string out;
    for (const auto& line : cells) {
        // Row numbers are padded on the left, so 9 and 10 line up at their last digit; the other
        // cells are padded on the right.
        std::string text = "  " + std::string(widths[0] - width(line[0]), ' ') + line[0];
        for (std::size_t c = 1; c < line.size(); c++) {
            text += "  " + line[c];
            // A line's last cell gets no padding; blanks left by empty cells at the end are
            // stripped below.
            if (c + 1 < line.size()) text += std::string(widths[c] - width(line[c]), ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    }
    return out;
}

std::string formatMessage(const ProviderMessage& m, std::size_t maxWidth,
                          const std::vector<std::string>& columnNames) {
    std::string out;
    switch (m.kind) {
        case ProviderMessage::Registration: {
            out = "registration: protocol " + std::to_string(m.version) + ", " +
                  (m.threaded ? "multithreaded" : "single-threaded") + ", " +
                  plural(m.groups.size(), "group") + "\n";
            std::size_t w = 0;
            for (const auto& g : m.groups) w = g.name.size() > w ? g.name.size() : w;
            for (const auto& g : m.groups) {
                out += "  " + g.name + std::string(w - g.name.size(), ' ') + "  version " +
                       std::to_string(g.version) + "\n";
            }
            return out;
        }
        case ProviderMessage::DataResponse:
            return "data response id=" + m.id + " group=" + m.group + ": " +
                   plural(m.rows.size(), "row") + "\n" + formatTable(m.rows, maxWidth, columnNames);
        case ProviderMessage::ErrorResponse:
            return "error response id=" + m.id + " group=" + m.group + ": " + codeText(m.code) +
                   "\n";
        case ProviderMessage::TaskResponse:
            // The rc is printed as a plain number, without codeText, because it is the task's own
            // result.
            out = "task result id=" + m.id + ": rc " + std::to_string(m.code) + ", " +
                  plural(m.outputs.size(), "output line") + "\n";
            for (const auto& o : m.outputs) {
                out += "  " + printable(o.value);
                if (o.instance && !o.instance->empty()) out += "  [" + printable(*o.instance) + "]";
                out += "\n";
            }
            return out;
        case ProviderMessage::Event:
            return "event group=" + m.group + (m.subnode.empty() ? "" : " subnode=" + m.subnode) +
                   ": " + plural(m.rows.size(), "row") + "\n" +
                   formatTable(m.rows, maxWidth, columnNames);
        case ProviderMessage::EventError:
            return "error event group=" + m.group +
                   (m.subnode.empty() ? "" : " subnode=" + m.subnode) + ": " + codeText(m.code) +
                   "\n";
        case ProviderMessage::DataRequest:
            out = "data request from the provider id=" + m.id + " group=" + m.group +
                  (m.subnode.empty() ? "" : " subnode=" + m.subnode) + "\n";
            for (const FilterItem& f : m.filter) {
                out += "  filter " + printable(formatFilterItem(f)) + "\n";
            }
            return out;
    }
    // Reached only when kind matches none of the cases; the text is then empty.
    return out;
}

}  // namespace cpci_agent
