// The output formats: line splitting, fields, CSV, key=value and JSON, into typed rows.
#include "formats.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "json.h"

namespace cpci_exec {

namespace {

// The storage of parts no longer needed (recyclePart), emptied.
std::mutex recycleMutex;
std::vector<ParsedTable> recycled;  // guarded by recycleMutex
std::size_t recycledTotal = 0;      // their bytes; guarded by recycleMutex
int64_t recycleUsedAt = 0;          // monotonic ms of the last call; guarded by recycleMutex
long recycleIdleMs = 10000;         // guarded by recycleMutex

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::size_t storageBytes(const ParsedTable& t) {
    return t.text.capacity() + t.starts.capacity() * sizeof(std::size_t);
}

// Under recycleMutex: forgets what is kept when it has been idle too long, moving it into
// *expired (freed by the caller outside the lock), and notes the call.
void touchRecycled(std::vector<ParsedTable>* expired) {
    int64_t now = nowMs();
    if (!recycled.empty() && now - recycleUsedAt >= recycleIdleMs) {
        expired->swap(recycled);
        recycledTotal = 0;
    }
    recycleUsedAt = now;
}

// A part that starts in kept storage when there is some, else a new one.
ParsedTable reusedPart() {
    ParsedTable out;
    std::vector<ParsedTable> expired;
    std::lock_guard<std::mutex> lock(recycleMutex);
    touchRecycled(&expired);
    if (!recycled.empty()) {
        out = std::move(recycled.back());
        recycled.pop_back();
        recycledTotal -= std::min(recycledTotal, storageBytes(out));
    }
    return out;
}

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

}  // namespace

struct OutputParser::Impl {
    std::vector<Column> columns;
    FormatSpec format;
    ParsedTable out;
    size_t line = 0;  // number of the line being handled, from 1
    LineSplitter lines;
    bool headerDone = false;
    std::vector<int> fromField;  // header "names": the field of each column, -1 when missing
    std::vector<std::string_view> values;  // scratch for one row
    std::vector<std::string_view> fields;  // scratch for one line's fields
    // csv
    std::vector<std::string> record;
    std::string field;
    bool inQuotes = false, quoteSeen = false, fieldStarted = false;
    size_t recordLine = 1;
    size_t recordBytes = 0;  // of the record being read, over its lines
    // keyvalue
    std::vector<std::string> kv;
    bool kvOpen = false, kvBad = false;
    std::string kvWhy;
    // json array
    std::string document;
    std::vector<std::string> keys;  // the column names, the keys of a JSON row
    JsonRow jsonValues;
    // json with a column's pointer or `rows`: each column's pointer tokens, those of `rows`
    bool byPointer = false;
    std::vector<std::vector<std::string>> pointers;
    std::vector<std::string> rowsTokens;
    std::vector<std::string> pointed;  // scratch: one row's values
    // header "names": the header's names as read, for the note of a column without a value
    std::string headerNames;

    Impl(const std::vector<Column>& c, const FormatSpec& f, size_t maxLine)
        : columns(c), format(f), lines(maxLine) {
        out.columns = columns.size();
        values.resize(columns.size());
        kv.resize(columns.size());
        for (const Column& col : columns) {
            keys.push_back(col.name);
            pointers.push_back(col.pointer ? jsonPointerTokens(*col.pointer)
                                           : std::vector<std::string>{col.name});
            byPointer = byPointer || col.pointer.has_value();
        }
        byPointer = byPointer || !format.rows.empty();
        rowsTokens = jsonPointerTokens(format.rows);
        pointed.resize(columns.size());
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

    // Header "names": which field each column comes from. A column's header text (or its
    // name) matches one name of the header, or, split at blanks, a run of names that a column's
    // text with blanks makes ("Mounted on"): that run then counts as one field.
    void mapHeader(const std::vector<std::string_view>& names) {
        fromField.assign(columns.size(), -1);
        headerNames.clear();
        const bool blanks = format.kind == Format::Fields && format.separator.empty();
        size_t unit = 0;
        for (size_t f = 0; f < names.size(); ++unit) {
            size_t taken = 1;
            for (size_t c = 0; c < columns.size(); ++c) {
                const std::string& want =
                    columns[c].header.empty() ? columns[c].name : columns[c].header;
                std::string run(trim(names[f]));
                size_t n = 1;
                while (blanks && run.size() < want.size() && f + n < names.size() &&
                       want.compare(0, run.size() + 1, run + " ") == 0)
                    run += " " + std::string(trim(names[f + n++]));
                if (run == want) {
                    fromField[c] = (int)unit;
                    taken = std::max(taken, n);
                }
            }
            std::string name;
            for (size_t k = 0; k < taken; ++k)
                name += (k ? " " : "") + std::string(trim(names[f + k]));
            // The note shows each name sendable and short, and the first few hundred bytes.
            if (headerNames.size() < 200) {
                if (!headerNames.empty()) headerNames += ", ";
                appendSanitized(std::string_view(name).substr(0, 64), &headerNames);
            } else if (headerNames.compare(headerNames.size() - 3, 3, "...") != 0) {
                headerNames += ", ...";
            }
            f += taken;
        }
        headerWidth = unit;
    }

    // Picks the row's values from `fields` (directly or through the header's names).
    void emitFields(size_t at) {
        if (format.header == Header::Names) {
            for (size_t c = 0; c < columns.size(); ++c) {
                int f = fromField[c];
                if (f < 0 || (size_t)f >= fields.size()) {
                    drop(at, "no value for column " + columns[c].name +
                                 (fromField[c] < 0 ? " (the header has: " + headerNames + ")"
                                                   : std::string()));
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
            takeHeader(fields);  // mapHeader counts a run of names that one column takes once
            return;
        }
        if (format.separator.empty() && format.header != Header::Names && !columns.empty() &&
            storePlainFields(l))
            return;
        split(l, format.header == Header::Names ? headerWidth : columns.size());
        emitFields(line);
    }

    void jsonRow(JsonResult result, const JsonRow& row, size_t at) {
        if (result == JsonResult::Invalid) return drop(at, "not valid JSON");
        if (result == JsonResult::NotObject) return drop(at, "not a JSON object");
        for (size_t c = 0; c < columns.size(); ++c) values[c] = row.values[c];
        emit(values.data(), at);
    }

    // One object read through the columns' pointers; with `rows`, one row per element of the
    // array there, each column taken from the element, or from the object when the element
    // does not have it.
    void pointedRows(std::string_view object, size_t at) {
        auto take = [&](std::string_view from, std::string_view outer) {
            for (size_t c = 0; c < columns.size(); ++c) {
                if (!jsonValueAt(from, pointers[c], &pointed[c]) && !outer.empty())
                    jsonValueAt(outer, pointers[c], &pointed[c]);
                values[c] = pointed[c];
            }
            emit(values.data(), at);
        };
        if (format.rows.empty()) return take(object, std::string_view());
        std::string array, why;
        if (!jsonValueAt(object, rowsTokens, &array)) return drop(at, "no " + format.rows);
        bool notArray = false;
        if (!forEachJsonElement(
                array, [&](size_t, std::string_view element) { take(element, object); }, &why,
                &notArray))
            drop(at, format.rows + " is not an array");
    }

    void jsonLine(std::string_view l) {
        if (trim(l).empty()) return;
        if (jsonDepth(l) > kMaxJsonDepth) return drop(line, "JSON nested too deeply");
        std::string why;
        JsonResult result = readJsonRow(l, keys, &jsonValues, &why);
        if (byPointer && result == JsonResult::Row) return pointedRows(l, line);
        jsonRow(result, jsonValues, line);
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

    std::string tooLongWhy() const {
        return "longer than max_line (" + std::to_string(lines.maxLine()) + " bytes)";
    }

    // A line over the bound: dropped, and so is the key=value row it belongs to.
    void onTooLong() {
        ++line;
        if (format.kind == Format::Csv) return csvBroken(tooLongWhy());
        if (format.kind != Format::KeyValue) return drop(line, tooLongWhy());
        if (!kvBad) kvWhy = "line " + std::to_string(line) + " " + tooLongWhy();
        kvOpen = kvBad = true;
    }

    void onLine(std::string_view l) {
        if (format.kind == Format::Csv) return csvLine(l, true);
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
    // A record that cannot be read: dropped whole, and reading goes on at the next line.
    void csvBroken(const std::string& why) {
        drop(recordLine, why);
        record.clear();
        field.clear();
        inQuotes = quoteSeen = fieldStarted = false;
        recordBytes = 0;
        recordLine = line + 1;
    }
    // One line of CSV (`complete`: it had its line feed). A quoted field may go on over lines;
    // the record as a whole is held to the same bound as a line.
    void csvLine(std::string_view l, bool complete) {
        recordBytes += l.size() + 1;
        if (recordBytes > lines.maxLine() + 1) {
            ++line;
            return csvBroken("a record " + tooLongWhy());
        }
        for (char c : l) csvByte(c);
        if (complete) csvByte('\n');
        if (!inQuotes) recordBytes = 0;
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
        if (c == '"' && fieldStarted && !quoteSeen) {
            field += c;  // a quote inside an unquoted field is a character of it
        } else if (c == '"') {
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
        if (format.kind == Format::JsonArray) {
            document.append(data, n);
            return;
        }
        lines.feed(
            data, n, [this](std::string_view l) { onLine(l); }, [this] { onTooLong(); });
    }

    void finishJsonArray() {
        if (trim(document).empty()) return;
        if (jsonDepth(document) > kMaxJsonDepth) return drop(1, "JSON nested too deeply");
        std::string why;
        bool notArray = false;
        bool ok = byPointer ? forEachJsonElement(
                                  document,
                                  [&](size_t i, std::string_view element) {
                                      trim(element).substr(0, 1) == "{"
                                          ? pointedRows(element, i + 1)
                                          : drop(i + 1, "not a JSON object");
                                  },
                                  &why, &notArray)
                            : readJsonArray(
                                  document, keys,
                                  [&](size_t i, JsonResult result, const JsonRow& row) {
                                      jsonRow(result, row, i + 1);
                                  },
                                  &why, &notArray);
        document.clear();
        if (!ok) drop(1, notArray ? "not a JSON array" : "not valid JSON");
    }

    ParsedTable finish() {
        if (format.kind == Format::Csv) {
            lines.finish([this](std::string_view l) { csvLine(l, false); });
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
            lines.finish([this](std::string_view l) { onLine(l); });
            if (format.kind == Format::KeyValue) kvEnd();
        }
        return std::move(out);
    }

    ParsedTable take() {
        ParsedTable rows = std::move(out);
        // Only a part as large as those kept takes kept storage: an event source's few rows
        // must not hold a long output's block.
        out = storageBytes(rows) >= kRecycleFromBytes ? reusedPart() : ParsedTable();
        out.columns = columns.size();
        // The next part is likely as large as this one: room for it now saves the copies of
        // growing to it.
        out.text.reserve(rows.text.size());
        out.starts.reserve(rows.starts.size());
        return rows;
    }
};

OutputParser::OutputParser(const std::vector<Column>& columns, const FormatSpec& format,
                           std::size_t maxLine)
    : impl_(new Impl(columns, format, maxLine)) {}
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

void recyclePart(ParsedTable&& part) {
    std::size_t bytes = storageBytes(part);
    std::vector<ParsedTable> expired;
    std::lock_guard<std::mutex> lock(recycleMutex);
    touchRecycled(&expired);
    if (bytes < kRecycleFromBytes || recycledTotal + bytes > kRecycleMaxBytes) return;
    part.columns = 0;
    part.text.clear();
    part.starts.clear();
    part.dropped = 0;
    part.dropNotes.clear();
    try {
        recycled.push_back(std::move(part));
    } catch (...) {
        return;  // no room to list it: it is freed with its owner
    }
    recycledTotal += bytes;
}

void setRecycleIdleMs(long ms) {
    std::lock_guard<std::mutex> lock(recycleMutex);
    recycleIdleMs = ms;
}

std::size_t recycledBytes() {
    std::lock_guard<std::mutex> lock(recycleMutex);
    return recycledTotal;
}

std::string moreDropped(std::size_t dropped, std::size_t named) {
    if (dropped <= named) return std::string();
    return "and " + std::to_string(dropped - named) + " more line(s) dropped";
}

ParsedTable parseOutput(const std::vector<Column>& columns, const FormatSpec& format,
                        std::string_view output, std::size_t maxLine) {
    OutputParser p(columns, format, maxLine);
    p.feed(output.data(), output.size());
    return p.finish();
}

}  // namespace cpci_exec
