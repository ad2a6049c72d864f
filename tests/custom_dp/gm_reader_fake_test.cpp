// The reader's result when the library refuses some rows and accepts others. The real library
// refuses a row only when it runs out of memory, so this test links the reader against a
// scripted cp_SetAttributeValues instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpci.h"
#include "gm_reader.h"
#include "gm_test_support.h"
#include "pxv_runtime.h"
#include "support/TraceCapture.h"

namespace {

std::vector<int> scripted;                   // results to give, in call order; then CP_OK
std::vector<std::vector<std::string>> seen;  // rows handed, with the request id first

}  // namespace

extern "C" int cp_SetAttributeValues(const char** values, int count, const char* requestID) {
    std::vector<std::string> row{requestID};
    for (int i = 0; i < count; ++i) row.push_back(values[i]);
    seen.push_back(row);
    size_t call = seen.size() - 1;
    return call < scripted.size() ? scripted[call] : CP_OK;
}

namespace {

struct ScriptCase {
    const char* name;
    gm_pmx_attr_group_e group;
    int columns;
    std::vector<int> results;
    int expected;
};

class ReaderWithScriptedLibrary : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ReaderWithScriptedLibrary, LastRowDecides) {
    const ScriptCase& c = GetParam();
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "c.log";
    std::string line = "v";
    for (int i = 1; i < c.columns; ++i) line += ";v";
    ASSERT_TRUE(gm_test::writeFile(path, line + "\n" + line + "\n"));
    scripted = c.results;
    seen.clear();
    int widths[GM_COLUMNS_MAX] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    char id[] = "42";
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, c.columns, c.group, false, nullptr),
              c.expected);
    ASSERT_EQ(seen.size(), 2u) << "every row is handed, refused or not";
    size_t values = static_cast<size_t>(c.columns) + (c.group == GM_PACKET_REFERENCES ? 1 : 0);
    for (const auto& row : seen) {
        EXPECT_EQ(row[0], "42");
        EXPECT_EQ(row.size(), values + 1);
    }
    if (c.group == GM_PACKET_REFERENCES) {
        EXPECT_EQ(seen[0].back(), "1");
    }
}

// A refusal for lack of memory ends the handing of rows (see below), so the refusals followed
// by an accepted row are of the other kinds.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ReaderWithScriptedLibrary,
    ::testing::Values(
        ScriptCase{"EpochRefusedThenAccepted", GM_EPOCH, 9, {CP_ERR_NO_REQUEST, CP_OK}, 0},
        ScriptCase{"EpochAcceptedThenRefused", GM_EPOCH, 9, {CP_OK, CP_ERR_NO_MEMORY}, 3},
        ScriptCase{"EpochAllRefusedThenAccepted", GM_EPOCH_ALL, 12, {CP_ERR_STATE, CP_OK}, 0},
        ScriptCase{"EpochAllAcceptedThenRefused", GM_EPOCH_ALL, 12, {CP_OK, CP_ERR_NO_REQUEST}, 2},
        ScriptCase{
            "PktRefsRefusedThenAccepted", GM_PACKET_REFERENCES, 12, {CP_ERR_NO_REQUEST, CP_OK}, 0},
        ScriptCase{
            "PktRefsAcceptedThenRefused", GM_PACKET_REFERENCES, 12, {CP_OK, CP_ERR_NO_MEMORY}, 4}),
    [](const ::testing::TestParamInfo<ScriptCase>& p) { return std::string(p.param.name); });

struct ManyRefusalsCase {
    const char* name;
    int refusal;    // what the library answers from the third row on
    size_t handed;  // rows handed to the library in all
    int expected;   // the reader's result
};

class ManyRefusals : public ::testing::TestWithParam<ManyRefusalsCase> {};

// Of the refusals of one answer the first is traced, the rest are counted in one trace line.
// After a refusal for lack of memory no further row is handed: the library would refuse each
// one again, with a notice on standard output for every row.
TEST_P(ManyRefusals, FirstTracedRestCountedOnce) {
    const ManyRefusalsCase& c = GetParam();
    const int rows = 1000;
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "c.log";
    std::string content;
    for (int i = 0; i < rows; ++i) content += "a;b;c;d;e;f;g;h;" + std::to_string(i) + "\n";
    ASSERT_TRUE(gm_test::writeFile(path, content));
    scripted.assign(rows, c.refusal);
    scripted[0] = scripted[1] = CP_OK;
    seen.clear();
    int widths[GM_COLUMNS_MAX] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    char id[] = "42";
    cpci_test::TraceCapture trace("error");
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, 9, GM_EPOCH, false, nullptr), c.expected);
    EXPECT_EQ(seen.size(), c.handed);
    std::string text = trace.text();
    EXPECT_EQ(gm_test::countOf(text, "Error setting Epoch attribute values"), 2) << text;
    EXPECT_EQ(gm_test::countOf(text,
                               "Error setting Epoch attribute values: 997 more rows of "
                               "request 42 refused"),
              1)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ManyRefusals,
    ::testing::Values(ManyRefusalsCase{"OutOfMemoryStopsHanding", CP_ERR_NO_MEMORY, 3, 3},
                      ManyRefusalsCase{"OtherRefusalsHandEveryRow", CP_ERR_NO_REQUEST, 1000, 3}),
    [](const ::testing::TestParamInfo<ManyRefusalsCase>& p) { return std::string(p.param.name); });

}  // namespace
