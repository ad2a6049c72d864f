// The event stream's JSON writer on arbitrary events: arbitrary provider, group, kind, column
// names and types, values present or not, more or fewer values than columns, any bytes. Each
// line must be exactly one line, valid UTF-8, parse as one JSON object with the fields the
// stream promises, and keep every column and value it was given (beyond the columns under
// their positional names).
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "api_json.h"
#include "utf8.h"

namespace {

[[noreturn]] void fail() {
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    bridge::Event e;
    e.sequence = in.ConsumeIntegral<uint64_t>();
    e.timeUnix = in.ConsumeFloatingPoint<double>();
    e.provider = in.ConsumeRandomLengthString(64);
    e.group = in.ConsumeRandomLengthString(64);
    e.kind = in.ConsumeRandomLengthString(32);
    const std::size_t columns = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < columns; ++i) {
        bridge::Column c;
        c.name = in.ConsumeRandomLengthString(16);
        c.type = static_cast<bridge::ColumnType>(in.ConsumeIntegralInRange<int>(0, 2));
        e.columns.push_back(c);
    }
    const std::size_t values = in.ConsumeIntegralInRange<std::size_t>(0, 10);
    for (std::size_t i = 0; i < values && in.remaining_bytes() > 0; ++i) {
        if (in.ConsumeBool()) {
            e.values.push_back(in.ConsumeRandomLengthString(64));
        } else {
            e.values.emplace_back(std::nullopt);
        }
    }

    const std::string line = bridge::eventJson(e);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) fail();
    if (!bridge::validUtf8(line)) fail();
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail();
    for (const char* key : {"sequence", "time_unix", "provider", "group", "kind", "values"}) {
        if (!j.contains(key)) fail();
    }
    if (j["sequence"].get<uint64_t>() != e.sequence) fail();
    if (!j["values"].is_object()) fail();
    // Every distinct column name is a key; so is each value beyond them unless its positional
    // name is a column's name already.
    std::set<std::string> names;
    for (const bridge::Column& c : e.columns) {
        std::string valid;
        bridge::appendValidUtf8(c.name, &valid);
        names.insert(valid);
    }
    for (std::size_t i = e.columns.size(); i < e.values.size(); ++i) {
        names.insert("c" + std::to_string(i + 1));
    }
    if (j["values"].size() != names.size()) fail();
    for (const std::string& n : names) {
        if (!j["values"].contains(n)) fail();
    }
    return 0;
}
