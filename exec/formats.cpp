// The output formats: line splitting, fields, CSV, key=value and JSON, into typed rows.
#include "formats.h"

#include <string.h>

#include <nlohmann/json.hpp>

namespace cpci_exec {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
    return v;
}

// The deepest nesting of arrays and objects in a JSON text, strings skipped. Deep documents are
// refused before parsing, so that nothing recurses without bound.
size_t jsonDepth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

const size_t kMaxJsonDepth = 64;

}  // namespace

struct OutputParser::Impl {
    std::vector<Column> columns;
    FormatSpec format;
    ParsedTable out;
    size_t line = 0;    // number of the line being handled, from 1
    std::string carry;  // the start of a line not yet complete
    bool headerDone = false;
    std::vector<int> fromField;  // header "names": the field of each column, -1 when missing
    std::vector<std::string_view> values;  // scratch for one row
    std::vector<std::string_view> fields;  // scratch for one line's fields
    // csv
    std::vector<std::string> record;
    std::string field;
    bool inQuotes = false, quoteSeen = false, fieldStarted = false;
    size_t recordLine = 1;
    // keyvalue
    std::vector<std::string> kv;
    bool kvOpen = false, kvBad = false;
    std::string kvWhy;
    // json array
    std::string document;

    Impl(const std::vector<Column>& c, const FormatSpec& f) : columns(c), format(f) {
        out.columns = columns.size();
        values.resize(columns.size());
        kv.resize(columns.size());
    }

    void drop(size_t at, const std::string& why) {
        ++out.dropped;
        if (out.dropNotes.size() < kMaxDropNotes)
            out.dropNotes.push_back("line " + std::to_string(at) + ": " + why);
    }

    // Adds one row of columns.size() values after the type checks; drops it otherwise.
    void emit(const std::string_view* v, size_t at) {
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!fitsType(v[c], columns[c].type)) {
                std::string shown;
                appendSanitized(v[c].substr(0, 40), &shown);
                drop(at, "column " + columns[c].name + ": \"" + shown + "\" is not " +
                             (columns[c].type == ColumnType::Integer ? "an integer" : "a number"));
                return;
            }
        }
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!needsSanitizing(v[c])) {
                out.add(v[c]);
                continue;
            }
            out.starts.push_back(out.text.size());
            appendSanitized(v[c], &out.text);
            out.text.push_back('\0');
        }
    }

    // Splits a line into `fields`; with blanks, at most `limit` fields (the last the rest).
    void split(std::string_view l, size_t limit) {
        fields.clear();
        if (!format.separator.empty()) {
            size_t start = 0;
            for (;;) {
                size_t at = l.find(format.separator, start);
                if (at == std::string_view::npos) break;
                fields.push_back(l.substr(start, at - start));
                start = at + format.separator.size();
            }
            fields.push_back(l.substr(start));
            return;
        }
        size_t i = 0;
        while (i < l.size()) {
            while (i < l.size() && isBlank(l[i])) ++i;
            if (i == l.size()) break;
            if (fields.size() + 1 == limit) {
                fields.push_back(trim(l.substr(i)));
                break;
            }
            size_t start = i;
            while (i < l.size() && !isBlank(l[i])) ++i;
            fields.push_back(l.substr(start, i - start));
        }
    }

    // Header "names": which field each column comes from.
    void mapHeader(const std::vector<std::string_view>& names) {
        fromField.assign(columns.size(), -1);
        for (size_t c = 0; c < columns.size(); ++c) {
            for (size_t f = 0; f < names.size(); ++f) {
                if (trim(names[f]) == columns[c].name) fromField[c] = (int)f;
            }
        }
    }

    // Picks the row's values from `fields` (directly or through the header's names).
    void emitFields(size_t at) {
        if (format.header == Header::Names) {
            for (size_t c = 0; c < columns.size(); ++c) {
                int f = fromField[c];
                if (f < 0 || (size_t)f >= fields.size()) {
                    drop(at, "no value for column " + columns[c].name);
                    return;
                }
                values[c] = fields[f];
            }
        } else if (fields.size() != columns.size()) {
            drop(at, std::to_string(fields.size()) + " values, " + std::to_string(columns.size()) +
                         " columns");
            return;
        } else {
            for (size_t c = 0; c < columns.size(); ++c) values[c] = fields[c];
        }
        emit(values.data(), at);
    }

    // Whether a line is the header (and was used as such).
    bool takeHeader(const std::vector<std::string_view>& names) {
        if (headerDone || format.header == Header::None) return false;
        headerDone = true;
        if (format.header == Header::Names) mapHeader(names);
        return true;
    }

    size_t headerWidth = 0;  // fields in the header line

    // The usual line of the blank-separated format, split and stored in one pass: printable
    // ASCII with as many fields as columns, each of its column's type. Anything else returns
    // false with nothing stored, for the general path (which drops, notes or sanitizes). The
    // rows are the same either way; this path saves the second pass over each value and the
    // append of each value on its own.
    std::vector<std::pair<size_t, size_t>> spans;  // scratch: each field's start and end

    bool storePlainFields(std::string_view l) {
        const size_t n = columns.size();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(l.data());
        const size_t len = l.size();
        spans.clear();
        size_t i = 0;
        while (spans.size() < n) {
            while (i < len && isBlank(l[i])) ++i;
            if (i == len) return false;  // too few fields
            size_t start = i, end;
            if (spans.size() + 1 == n) {  // the last column takes the rest of the line
                for (; i < len; ++i) {
                    if ((p[i] < 0x20 && p[i] != '\t') || p[i] >= 0x7F) return false;
                }
                end = start + trim(l.substr(start)).size();
            } else {
                for (; i < len && !isBlank(l[i]); ++i) {
                    if (p[i] < 0x20 || p[i] >= 0x7F) return false;
                }
                end = i;
            }
            spans.emplace_back(start, end);
        }
        for (size_t c = 0; c < n; ++c) {
            if (columns[c].type != ColumnType::Text &&
                !fitsType(l.substr(spans[c].first, spans[c].second - spans[c].first),
                          columns[c].type))
                return false;
        }
        // One append of the line from the first field to the end of the last, then each field
        // moved to its place (where single blanks separate them, it is there already) and
        // ended by a NUL over the blank that followed it.
        const size_t first = spans[0].first, mark = out.text.size();
        out.text.append(l.data() + first, spans[n - 1].second - first);
        out.text.push_back('\0');
        char* base = &out.text[0];
        size_t w = mark;
        for (const auto& [start, end] : spans) {
            size_t from = mark + start - first;
            if (from != w) memmove(base + w, base + from, end - start);
            out.starts.push_back(w);
            w += end - start;
            base[w++] = '\0';
        }
        out.text.resize(w);
        return true;
    }

    void fieldsLine(std::string_view l) {
        if (trim(l).empty()) return;
        if (!headerDone && format.header != Header::None) {
            split(l, SIZE_MAX);
            headerWidth = fields.size();
            takeHeader(fields);
            return;
        }
        if (format.separator.empty() && format.header != Header::Names && !columns.empty() &&
            storePlainFields(l))
            return;
        split(l, format.header == Header::Names ? headerWidth : columns.size());
        emitFields(line);
    }

    void jsonRow(const nlohmann::json& obj, size_t at) {
        if (!obj.is_object()) {
            drop(at, "not a JSON object");
            return;
        }
        std::vector<std::string> texts(columns.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            auto it = obj.find(columns[c].name);
            if (it == obj.end() || it->is_null()) continue;
            texts[c] = it->is_string()
                           ? it->get_ref<const std::string&>()
                           : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        for (size_t c = 0; c < columns.size(); ++c) values[c] = texts[c];
        emit(values.data(), at);
    }

    void jsonLine(std::string_view l) {
        if (trim(l).empty()) return;
        if (jsonDepth(l) > kMaxJsonDepth) return drop(line, "JSON nested too deeply");
        nlohmann::json j = nlohmann::json::parse(l.begin(), l.end(), nullptr, false);
        if (j.is_discarded()) return drop(line, "not valid JSON");
        jsonRow(j, line);
    }

    void kvEnd() {
        if (kvOpen && !kvBad) {
            std::vector<std::string_view> v(kv.begin(), kv.end());
            emit(v.data(), line);
        } else if (kvOpen) {
            drop(line, kvWhy);
        }
        for (std::string& s : kv) s.clear();
        kvOpen = kvBad = false;
    }

    void kvLine(std::string_view l) {
        if (trim(l).empty()) return kvEnd();
        kvOpen = true;
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) {
            if (!kvBad) kvWhy = "no = in line " + std::to_string(line);
            kvBad = true;
            return;
        }
        std::string_view key = trim(l.substr(0, eq));
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].name == key) kv[c] = std::string(trim(l.substr(eq + 1)));
        }
    }

    void onLine(std::string_view l) {
        ++line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        switch (format.kind) {
            case Format::Fields:
                return fieldsLine(l);
            case Format::JsonLines:
                return jsonLine(l);
            case Format::KeyValue:
                return kvLine(l);
            default:
                return;
        }
    }

    // CSV, one byte at a time: records may span lines inside quotes.
    void csvEndField() {
        record.push_back(std::move(field));
        field.clear();
        quoteSeen = fieldStarted = false;
    }
    void csvEndRecord() {
        bool blank = record.empty() && field.empty() && !quoteSeen;
        if (!blank) {
            csvEndField();
            std::vector<std::string_view> names(record.begin(), record.end());
            if (!takeHeader(names)) {
                fields = names;
                emitFields(recordLine);
            }
        }
        record.clear();
        recordLine = line + 1;
    }
    void csvByte(char c) {
        if (inQuotes) {
            if (c == '"')
                inQuotes = false;
            else
                field += c;
            if (c == '\n') ++line;
            return;
        }
        if (c == '"') {
            if (quoteSeen) field += '"';  // "" inside a quoted field
            inQuotes = quoteSeen = fieldStarted = true;
        } else if (c == format.separator[0]) {
            csvEndField();
        } else if (c == '\n') {
            ++line;
            if (!field.empty() && field.back() == '\r' && !quoteSeen) field.pop_back();
            csvEndRecord();
        } else if (c == '\r' && quoteSeen) {
            // the CR of a CR LF after a closing quote
        } else {
            field += c;
            fieldStarted = true;
        }
    }

    void feed(const char* data, size_t n) {
        if (format.kind == Format::Csv) {
            for (size_t i = 0; i < n; ++i) csvByte(data[i]);
            return;
        }
        if (format.kind == Format::JsonArray) {
            document.append(data, n);
            return;
        }
        std::string_view in(data, n);
        size_t start = 0;
        for (;;) {
            size_t nl = in.find('\n', start);
            if (nl == std::string_view::npos) break;
            if (!carry.empty()) {
                carry.append(in.substr(start, nl - start));
                onLine(carry);
                carry.clear();
            } else {
                onLine(in.substr(start, nl - start));
            }
            start = nl + 1;
        }
        carry.append(in.substr(start));
    }

    void finishJsonArray() {
        if (trim(document).empty()) return;
        if (jsonDepth(document) > kMaxJsonDepth) return drop(1, "JSON nested too deeply");
        nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
        document.clear();
        if (j.is_discarded()) return drop(1, "not valid JSON");
        if (!j.is_array()) return drop(1, "not a JSON array");
        for (size_t i = 0; i < j.size(); ++i) jsonRow(j[i], i + 1);
    }

    ParsedTable finish() {
        if (format.kind == Format::Csv) {
            if (inQuotes) {
                drop(recordLine, "a quoted field is not closed");
                record.clear();
                field.clear();
            } else if (!record.empty() || !field.empty() || quoteSeen) {
                csvEndRecord();
            }
        } else if (format.kind == Format::JsonArray) {
            finishJsonArray();
        } else {
            if (!carry.empty()) onLine(carry);
            carry.clear();
            if (format.kind == Format::KeyValue) kvEnd();
        }
        return std::move(out);
    }

    ParsedTable take() {
        ParsedTable rows = std::move(out);
        out = ParsedTable();
        out.columns = columns.size();
        // The next part is likely as large as this one: room for it now saves the copies of
        // growing to it.
        out.text.reserve(rows.text.size());
        out.starts.reserve(rows.starts.size());
        return rows;
    }
};

OutputParser::OutputParser(const std::vector<Column>& columns, const FormatSpec& format)
    : impl_(new Impl(columns, format)) {}
OutputParser::~OutputParser() = default;
void OutputParser::feed(const char* data, size_t length) {
    impl_->feed(data, length);
}
ParsedTable OutputParser::finish() {
    return impl_->finish();
}
ParsedTable OutputParser::take() {
    return impl_->take();
}
std::size_t OutputParser::rowsReady() const {
    return impl_->out.rows();
}

ParsedTable parseOutput(const std::vector<Column>& columns, const FormatSpec& format,
                        std::string_view output) {
    OutputParser p(columns, format);
    p.feed(output.data(), output.size());
    return p.finish();
}

}  // namespace cpci_exec
