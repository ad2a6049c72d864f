// Data responses: escaping, the message forms byte for byte, per-thread buffers and their
// sizing, the outstanding table, and the failure paths.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core_test_util.h"
#include "support/EscapeModel.h"
#include "support/FailAlloc.h"
#include "support/GuardedPage.h"
#include "support/Sanitizers.h"

namespace {

using core_test::isOutstanding;
using core_test::Session;
using core_test::TraceCapture;

TEST(SubstituteEntities, Table) {
    struct Case {
        const char* in;
        const char* out;  // null: no copy made
    };
    const Case cases[] = {
        {"plain text 123", nullptr},
        {"", nullptr},
        {"a<b", "a&lt;b"},
        {"it's", "it&apos;s"},
        {"A&B", "A&amp;B"},
        {"x>y", "x&gt;y"},
        {"a\"b", "a&quot;b"},
        {"line\nnext", "line&#10;next"},
        {"&<>\"'\n", "&amp;&lt;&gt;&quot;&apos;&#10;"},
        {"&&", "&amp;&amp;"},
        // A reader turns a raw tab or carriage return in an attribute value into a space.
        {"t\tab", "t&#9;ab"},
        {"cr\r\n", "cr&#13;&#10;"},
        {"\t\r\t", "&#9;&#13;&#9;"},
        {"\x01\x0b\x0c\x7f", nullptr},  // other control bytes pass as they are
        {"\xc3\xa9&", "\xc3\xa9&amp;"},
        {"a\tb", "a&#9;b"},
        {"a\rb", "a&#13;b"},
        {"\r\n\t", "&#13;&#10;&#9;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char* escaped = reinterpret_cast<char*>(1);
        substituteEntities(c.in, &escaped);
        if (c.out == nullptr) {
            EXPECT_EQ(escaped, nullptr);
        } else {
            ASSERT_NE(escaped, nullptr);
            EXPECT_STREQ(escaped, c.out);
        }
        free(escaped);
    }
    char* escaped = reinterpret_cast<char*>(1);
    substituteEntities(nullptr, &escaped);
    EXPECT_EQ(escaped, nullptr);
}

TEST(SubstituteEntities, EveryLengthAndPositionMatchesTheModel) {
    // The scan reads several bytes at a time: each special byte (and its neighbours in the
    // table, which must stay; the control bytes that share a comparison with tab, line feed and
    // carriage return) at each position of texts of 0 to 70 bytes, in an exact-size heap copy.
    const char probes[] = "&<>\"'\n\t\r%=;?\x01\x0b\x0c\x0e\x80\xff";
    for (size_t length = 0; length <= 70; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            for (const char* probe = probes; *probe != '\0'; ++probe) {
                std::string text(length, 'x');
                for (size_t i = 0; i < length; ++i) text[i] = "0123456789abcdef-:"[i % 18];
                if (at < length) text[at] = *probe;
                if (length > 3 && at + 3 < length) text[length - 1] = '<';
                char* copy = static_cast<char*>(malloc(length + 1));
                ASSERT_NE(copy, nullptr);
                memcpy(copy, text.c_str(), length + 1);
                char* escaped = reinterpret_cast<char*>(1);
                substituteEntities(copy, &escaped);
                std::string expected = test_support::xmlEscapeModel(text);
                if (expected == text) {
                    EXPECT_EQ(escaped, nullptr) << length << " " << at << " " << int(*probe);
                } else {
                    ASSERT_NE(escaped, nullptr) << length << " " << at << " " << int(*probe);
                    EXPECT_EQ(std::string(escaped), expected);
                }
                free(escaped);
                free(copy);
            }
        }
    }
}

// The escaped text, or the text itself when substituteEntities made no copy.
std::string escapedText(const char* text) {
    char* escaped = reinterpret_cast<char*>(1);
    substituteEntities(text, &escaped);
    std::string out = escaped != nullptr ? escaped : std::string("(no copy) ") + text;
    free(escaped);
    return out;
}

TEST(SubstituteEntities, EveryStartWithinAnAlignedBlock) {
    // The scan reads whole aligned blocks: the bytes before the text must not count, whatever
    // they hold, and a run may stop at a control byte that is copied as it is.
    const char* texts[] = {"",
                           "x",
                           "plain-text:0123456789abcdef",
                           "a&b",
                           "\x01\x0c&\x0b",
                           "\x0c\x0cx",
                           "0123456789abcdefghijklmnop\x02<",
                           "\x08\x0b\x0c\x01"};
    for (const char* text : texts) {
        std::string plain = text;
        std::string expected = test_support::xmlEscapeModel(plain);
        for (size_t skew = 0; skew < 32; ++skew) {
            SCOPED_TRACE(std::to_string(skew) + " " + plain);
            // Bytes that need an entity and NULs before the text, and after its terminator.
            alignas(16) char buffer[96];
            for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = "<\0&\n"[i % 4];
            memcpy(buffer + skew, plain.c_str(), plain.size() + 1);
            EXPECT_EQ(escapedText(buffer + skew),
                      expected == plain ? "(no copy) " + plain : expected);
        }
    }
}

TEST(SubstituteEntities, TextEndingAtTheEndOfAPageIsReadSafely) {
    // The last byte before an inaccessible page: the scan must not touch that page, whatever
    // the text's length and start.
    test_support::GuardedPage page;
    ASSERT_TRUE(page.ok());
    for (size_t length = 0; length <= 40; ++length) {
        for (int escapeAt : {-1, 0, static_cast<int>(length) - 1}) {
            std::string text(length, 'v');
            if (escapeAt >= 0 && length > 0) text[escapeAt] = '&';
            char* at = page.atEnd(text);
            std::string expected = test_support::xmlEscapeModel(text);
            EXPECT_EQ(escapedText(at), expected == text ? "(no copy) " + text : expected)
                << length << " " << escapeAt;
        }
    }
}

TEST(SubstituteEntities, AllocationFailureLeavesNull) {
    TraceCapture trace("error");
    char* escaped = reinterpret_cast<char*>(1);
    {
        failalloc::FailScope fail(0);
        substituteEntities("a&b", &escaped);
    }
    EXPECT_EQ(escaped, nullptr);
    EXPECT_EQ(trace.count("malloc failed"), 1);
}

TEST(InstanceSegment, Forms) {
    PXV::String m(8);
    const char* values[] = {"a<b", nullptr, "2"};
    buildInstanceXMLSegment(&m, values, 3);
    EXPECT_STREQ(m.c_str(), "<in><al><a v=\"a&lt;b\"/><a v=\"\"/><a v=\"2\"/></al></in>");
    m.setLength(0);
    buildInstanceXMLSegment(&m, values, 0);
    EXPECT_STREQ(m.c_str(), "<in><al></al></in>");
}

TEST(InstanceSegment, ValuesOfEveryLengthAreCopiedWhole) {
    // Values are copied in pieces that depend on their length; each length from 0 to 70, plain
    // and with one byte to escape at its end, in a segment written in place.
    for (size_t length = 0; length <= 70; ++length) {
        SCOPED_TRACE(length);
        std::string plain, marked;
        for (size_t i = 0; i < length; ++i) plain += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
        marked = length > 0 ? plain.substr(0, length - 1) + "<" : "";
        const char* values[] = {plain.c_str(), marked.c_str(), plain.c_str()};
        PXV::String built(4096);
        buildInstanceXMLSegment(&built, values, 3);
        std::string expected = "<in><al><a v=\"" + plain + "\"/><a v=\"" +
                               test_support::xmlEscapeModel(marked) + "\"/><a v=\"" + plain +
                               "\"/></al></in>";
        EXPECT_EQ(std::string(built.c_str()), expected);
        EXPECT_EQ(built.size(), static_cast<int>(expected.size()));
    }
}

// Writing in place must grow the block exactly when the appends piece by piece would (they grow
// it whenever a piece would reach its capacity): at every capacity from 1 to `maxCapacity`,
// `build` on a message holding "hdr" must give the bytes, the size and the capacity of
// appending `pieces` one by one.
template <typename Build>
void expectSameAsAppends(Build build, const std::vector<std::string>& pieces, int maxCapacity) {
    for (int capacity = 1; capacity <= maxCapacity; ++capacity) {
        SCOPED_TRACE(capacity);
        PXV::String built(capacity), model(capacity);
        built.append("hdr");
        model.append("hdr");
        build(&built);
        for (const std::string& piece : pieces) model.append(piece.c_str());
        EXPECT_STREQ(built.c_str(), model.c_str());
        EXPECT_EQ(built.size(), model.size());
        EXPECT_EQ(built.getCapacity(), model.getCapacity());
    }
}

TEST(InstanceSegment, SameBytesAndCapacityAsPieceByPieceAppends) {
    const char* values[] = {"a<b", nullptr, "2", "x&y'z\t", ""};
    std::vector<std::string> pieces = {"<in><al>"};
    for (const char* v : values) {
        pieces.push_back("<a v=\"");
        if (v != nullptr) pieces.push_back(test_support::xmlEscapeModel(v));
        pieces.push_back("\"/>");
    }
    pieces.push_back("</al></in>");
    expectSameAsAppends([&](PXV::String* m) { buildInstanceXMLSegment(m, values, 5); }, pieces,
                        120);
}

TEST(ResponseHeader, SameBytesAndCapacityAsPieceByPieceAppends) {
    // Written in place only when the id needs no entity: an id with entities goes by the appends.
    for (const char* id : {"12345678", "q\"1&2", ""}) {
        SCOPED_TRACE(id);
        expectSameAsAppends([&](PXV::String* m) { appendResponseHeader(m, id, "Epoch_All"); },
                            {"<dataResponse id=\"", test_support::xmlEscapeModel(id),
                             "\"><attrGroup name=\"", "Epoch_All", "\">"},
                            80);
    }
}

// The Session with the provider groups, a data request "17" for Epoch outstanding.
class Responses : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.openRegistered(properties()));
        collect("17", "Epoch");
    }
    void TearDown() override {
        for (cpRequest* r : requests) cp_FreeRequest(r);
    }
    virtual std::vector<std::string> properties() { return {}; }

    void collect(const std::string& id, const std::string& group) {
        cpRequest* r = s.request(
            {"<dataRequest id=\"" + id + "\"><attrGroup name=\"" + group + "\"/></dataRequest>"});
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->type, CP_COLLECTDATA);
        requests.push_back(r);
    }
    attrGroup* group(const char* name) {
        return static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
    }

    Session s;
    std::vector<cpRequest*> requests;
};

TEST_F(Responses, TwoRowsExample) {
    const char* row1[] = {"A&B", "1"};
    const char* row2[] = {nullptr, "2"};
    EXPECT_EQ(cp_SetAttributeValues(row1, 2, "17"), CP_OK);
    EXPECT_EQ(cp_SetAttributeValues(row2, 2, "17"), CP_OK);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"A&amp;B\"/><a "
              "v=\"1\"/></al></in><in><al><a v=\"\"/><a v=\"2\"/></al></in></attrGroup>"
              "</dataResponse>");
    EXPECT_FALSE(isOutstanding("17"));
}

TEST_F(Responses, FlowTraceOfEachEscapedValueStays) {
    // With flow tracing on, substituteEntities traces its entry and exit for each value of a row
    // that is not null, and for nothing else: not for a null value, nor for the id of the
    // header, written on the first row and compared on the later ones and by cp_SendData.
    // Without flow tracing the same bytes go out.
    const char* row1[] = {"A&B", "1"};
    const char* row2[] = {nullptr, "2"};
    const std::string expected =
        "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"A&amp;B\"/><a "
        "v=\"1\"/></al></in><in><al><a v=\"\"/><a v=\"2\"/></al></in></attrGroup>"
        "</dataResponse>";
    {
        TraceCapture trace("flow");
        EXPECT_EQ(cp_SetAttributeValues(row1, 2, "17"), CP_OK);
        EXPECT_EQ(cp_SetAttributeValues(row2, 2, "17"), CP_OK);
        EXPECT_EQ(cp_SendData("17"), CP_OK);
        EXPECT_EQ(trace.count("substituteEntries: -> entry"), 2 + 1);
        EXPECT_EQ(trace.count("substituteEntries: <- exit"), 2 + 1);
    }
    EXPECT_EQ(s.line(), expected);
    collect("18", "Epoch");
    {
        TraceCapture trace("error");
        EXPECT_EQ(cp_SetAttributeValues(row1, 2, "18"), CP_OK);
        EXPECT_EQ(cp_SetAttributeValues(row2, 2, "18"), CP_OK);
        EXPECT_EQ(cp_SendData("18"), CP_OK);
        EXPECT_EQ(trace.text(), "");
    }
    std::string second = expected;
    second.replace(second.find("\"17\""), 4, "\"18\"");
    EXPECT_EQ(s.line(), second);
}

// The same for answers to an id that needs entities, rows of null values only, an answer
// without rows and an error answer: none of them traces substituteEntries.
TEST_F(Responses, FlowTraceHasNoSubstitutePairForIdsOrNullValues) {
    const std::string sent = "q&quot;1&amp;2";  // the id q"1&2 as the agent wrote it
    const char* id = "q\"1&2";
    const char* nulls[] = {nullptr, nullptr};
    const std::string nullRow = "<in><al><a v=\"\"/><a v=\"\"/></al></in>";
    collect(sent, "Epoch");
    collect("19", "Epoch");
    TraceCapture trace("flow");
    EXPECT_EQ(cp_SetAttributeValues(nulls, 2, id), CP_OK);
    EXPECT_EQ(cp_SetAttributeValues(nulls, 2, id), CP_OK);
    EXPECT_EQ(cp_SendData(id), CP_OK);
    EXPECT_EQ(s.line(), "<dataResponse id=\"" + sent + "\"><attrGroup name=\"Epoch\">" + nullRow +
                            nullRow + "</attrGroup></dataResponse>");
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>");
    EXPECT_EQ(cp_SendError(5, "19"), CP_OK);
    EXPECT_NE(s.line().find("<error rc=\"5\"/>"), std::string::npos);
    collect(sent, "Epoch_All");
    EXPECT_EQ(cp_SendError(6, id), CP_OK);
    EXPECT_EQ(s.line(), "<dataResponse id=\"" + sent +
                            "\"><attrGroup name=\"Epoch_All\"><error rc=\"6\"/></attrGroup>"
                            "</dataResponse>");
    EXPECT_EQ(trace.count("substituteEntries:"), 0);
    EXPECT_EQ(trace.count("cp_SendData: -> entry"), 2);  // flow tracing was on
}

TEST_F(Responses, ErrorExample) {
    EXPECT_EQ(cp_SendError(3, "17"), CP_OK);
    ASSERT_TRUE(s.agent.waitForLines(2));
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error rc=\"3\"/></attrGroup>"
              "</dataResponse>");
    EXPECT_FALSE(isOutstanding("17"));
}

TEST_F(Responses, NoRowsGivesHeaderAndClosing) {
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>");
}

TEST_F(Responses, ThreeRowsOneHeaderAndEscapes) {
    const char* a[] = {"it's"};
    const char* b[] = {"x\ny"};
    EXPECT_EQ(cp_SetAttributeValues(a, 1, "17"), CP_OK);
    EXPECT_EQ(cp_SetAttributeValues(b, 1, "17"), CP_OK);
    EXPECT_EQ(cp_SetAttributeValues(nullptr, 0, "17"), CP_OK);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"it&apos;s\"/>"
              "</al></in><in><al><a v=\"x&#10;y\"/></al></in><in><al></al></in></attrGroup>"
              "</dataResponse>");
    // The buffer is emptied and kept for the next answer in single-threaded mode.
    PXV::String* buffer = getStringBuffer(group("Epoch"));
    EXPECT_EQ(buffer->size(), 0);
}

// An id that arrives with a tab in it goes back with the tab still a reference, so the agent
// can match it; a carriage return in a value survives the same way.
TEST_F(Responses, TabAndCarriageReturnGoBackAsReferences) {
    cpRequest* r =
        s.request({"<dataRequest id=\"t&#9;ab\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    ASSERT_NE(r, nullptr);
    requests.push_back(r);
    ASSERT_STREQ(r->requestID, "t\tab");
    const char* row[] = {"a\tb\rc"};
    EXPECT_EQ(cp_SetAttributeValues(row, 1, r->requestID), CP_OK);
    EXPECT_EQ(cp_SendData(r->requestID), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"t&#9;ab\"><attrGroup name=\"Epoch\"><in><al>"
              "<a v=\"a&#9;b&#13;c\"/></al></in></attrGroup></dataResponse>");
}

// cp_SetAttributeRows gives the same bytes as one cp_SetAttributeValues per row, for any
// split of the same values into rows (also after rows set one by one).
TEST_F(Responses, RowsAtOnceAreTheSameAsRowByRow) {
    const char* values[] = {"A&B", "1", nullptr, "it's", "x\ny", ""};
    struct Case {
        int valueCount;
        int rowCount;
    };
    const Case cases[] = {{2, 3}, {3, 2}, {6, 1}, {1, 6}, {0, 4}, {2, 0}, {2, -1}, {-3, 2}};
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.valueCount << " values x " << c.rowCount << " rows");
        const std::string oneByOne = std::to_string(id++), atOnce = std::to_string(id++);
        collect(oneByOne, "Epoch");
        collect(atOnce, "Epoch");
        int perRow = c.valueCount < 0 ? 0 : c.valueCount;
        EXPECT_EQ(cp_SetAttributeValues(values, 1, oneByOne.c_str()), CP_OK);
        for (int row = 0; row < c.rowCount; ++row) {
            EXPECT_EQ(cp_SetAttributeValues(values + row * perRow, perRow, oneByOne.c_str()),
                      CP_OK);
        }
        EXPECT_EQ(cp_SendData(oneByOne.c_str()), CP_OK);
        EXPECT_EQ(cp_SetAttributeValues(values, 1, atOnce.c_str()), CP_OK);
        EXPECT_EQ(cp_SetAttributeRows(values, c.valueCount, c.rowCount, atOnce.c_str()), CP_OK);
        EXPECT_EQ(cp_SendData(atOnce.c_str()), CP_OK);
        std::string expected = s.line();
        expected.replace(expected.find("\"" + oneByOne + "\""), oneByOne.size() + 2,
                         "\"" + atOnce + "\"");
        EXPECT_EQ(s.line(), expected);
    }
}

TEST_F(Responses, RowsAtOnceWithoutValuesAreEmptyValues) {
    EXPECT_EQ(cp_SetAttributeRows(nullptr, 2, 2, "17"), CP_OK);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"\"/><a v=\"\"/>"
              "</al></in><in><al><a v=\"\"/><a v=\"\"/></al></in></attrGroup></dataResponse>");
}

TEST_F(Responses, RowsAtOnceRefusals) {
    const char* row[] = {"x"};
    EXPECT_EQ(cp_SetAttributeRows(row, 1, 1, "404"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SetAttributeRows(row, 1, 1, nullptr), CP_ERR_NO_REQUEST);
    cp_CloseConnection();
    EXPECT_EQ(cp_SetAttributeRows(row, 1, 1, "17"), CP_ERR_STATE);
}

// A row too large for the buffer stops the rows there: those before it stay in the answer.
TEST_F(Responses, RowsAtOnceStopAtTheFirstRowThatFails) {
#if CPCI_TEST_ASAN
    // The size estimate reads 2.2 GB of values; unoptimised and instrumented, that takes many
    // minutes. The plain build runs it.
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
    // Two rows of 220,000 values: the first all null (empty values, about 2 MB), the second
    // all one 10,000-byte value (more than 2^31 bytes, refused before anything is allocated).
    const int count = 220000;
    std::string value(10000, 'v');
    std::vector<const char*> values(2 * count, nullptr);
    std::fill(values.begin() + count, values.end(), value.c_str());
    testing::internal::CaptureStdout();
    int rc = cp_SetAttributeRows(values.data(), count, 2, "17");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_NE(out.find("TkW cp_SetAttributeRows Out of Memory attempting to obtain"),
              std::string::npos);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    std::string empty;
    for (int i = 0; i < count; ++i) empty += "<a v=\"\"/>";
    EXPECT_EQ(s.line(), "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al>" + empty +
                            "</al></in></attrGroup></dataResponse>");
}

// The values of `values` (null as the empty text) packed as cp_SetAttributeRowsPacked reads
// them: each ended by a NUL.
std::string packedTexts(const char* const* values, size_t count) {
    std::string block;
    for (size_t i = 0; i < count; ++i) {
        if (values[i] != nullptr) block += values[i];
        block += '\0';
    }
    return block;
}

// cp_SetAttributeRowsPacked gives the same bytes as one cp_SetAttributeValues per row with the
// same texts (null ones as empty), for any split into rows, also after rows set one by one and
// for rows wider than the pointers it keeps on the stack. The block lies at the end of a page
// followed by an inaccessible one: a read past its last NUL faults.
TEST_F(Responses, PackedRowsAreTheSameAsRowByRow) {
    test_support::GuardedPage page;
    ASSERT_TRUE(page.ok());
    std::vector<const char*> values = {
        "A&B",       "1",    nullptr,
        "it's",      "x\ny", "",
        "\xc3\xa9<", "\t\r", "plain text that is longer than thirty-two bytes"};
    std::vector<std::string> wide;
    for (int i = 0; i < 130; ++i) wide.push_back(i % 7 == 0 ? "" : "w&" + std::to_string(i));
    struct Case {
        int valueCount;
        int rowCount;
        bool wide;
    };
    const Case cases[] = {{3, 3, false},  {9, 1, false},  {1, 9, false}, {0, 4, false},
                          {2, 0, false},  {-3, 2, false}, {0, 0, false}, {65, 2, true},
                          {130, 1, true}, {64, 2, true}};
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.valueCount << " values x " << c.rowCount << " rows");
        std::vector<const char*> from = values;
        if (c.wide) {
            from.clear();
            for (const std::string& w : wide) from.push_back(w.c_str());
        }
        int perRow = c.valueCount < 0 ? 0 : c.valueCount;
        size_t total = c.rowCount > 0 ? (size_t)perRow * (size_t)c.rowCount : 0;
        ASSERT_LE(total, from.size());
        const std::string oneByOne = std::to_string(id++), packed = std::to_string(id++);
        collect(oneByOne, "Epoch");
        collect(packed, "Epoch");
        EXPECT_EQ(cp_SetAttributeValues(from.data(), 1, oneByOne.c_str()), CP_OK);
        for (int row = 0; row < c.rowCount; ++row) {
            EXPECT_EQ(cp_SetAttributeValues(from.data() + row * perRow, perRow, oneByOne.c_str()),
                      CP_OK);
        }
        EXPECT_EQ(cp_SendData(oneByOne.c_str()), CP_OK);
        EXPECT_EQ(cp_SetAttributeValues(from.data(), 1, packed.c_str()), CP_OK);
        std::string block = packedTexts(from.data(), total);
        // The block without a terminator of its own: its last NUL is the page's last byte.
        const char* at = block.empty() ? nullptr : page.atEnd(block.substr(0, block.size() - 1));
        EXPECT_EQ(
            cp_SetAttributeRowsPacked(at, block.size(), c.valueCount, c.rowCount, packed.c_str()),
            CP_OK);
        EXPECT_EQ(cp_SendData(packed.c_str()), CP_OK);
        std::string expected = s.line();
        expected.replace(expected.find("\"" + oneByOne + "\""), oneByOne.size() + 2,
                         "\"" + packed + "\"");
        EXPECT_EQ(s.line(), expected);
    }
}

// A block that does not hold exactly valueCount x rowCount texts adds no row, whatever came
// before it in the answer, and says so in the trace; the answer goes on. Each block ends at the
// end of a page followed by an inaccessible one: nothing is read past its last byte.
TEST_F(Responses, PackedBlockOfTheWrongShapeAddsNothing) {
    test_support::GuardedPage page;
    ASSERT_TRUE(page.ok());
    struct Case {
        const char* what;
        std::string block;
        int valueCount;
        int rowCount;
        bool nullBlock;
    };
    using std::string;
    const Case cases[] = {
        {"no NUL after the last text", string("a\0b", 3), 2, 1, false},
        {"a text too few", string("a\0b\0c\0", 6), 2, 2, false},
        {"a text too few in one row", string("a\0", 2), 2, 1, false},
        {"a text too many", string("a\0b\0c\0", 6), 1, 2, false},
        {"bytes after the last NUL", string("a\0b\0c", 5), 1, 2, false},
        {"bytes for no texts", string("a\0", 2), 0, 3, false},
        {"bytes for no rows", string("a\0", 2), 1, 0, false},
        {"fewer bytes than texts", string("\0\0", 2), 3, 1, false},
        {"null block with a size", string(4, '\0'), 2, 2, true},
        {"empty block for texts", string(), 1, 1, false},
        {"billions of texts", string("a\0", 2), 65536, 65536, false},
    };
    const char* first[] = {"kept"};
    ASSERT_EQ(cp_SetAttributeValues(first, 1, "17"), CP_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace("error");
        const char* block = nullptr;
        if (!c.nullBlock && !c.block.empty()) {
            char* last = page.atEnd(c.block.substr(0, c.block.size() - 1));
            last[c.block.size() - 1] = c.block.back();  // over the copy's NUL, the page's end
            block = last;
        } else if (!c.nullBlock) {
            block = c.block.data();
        }
        EXPECT_EQ(cp_SetAttributeRowsPacked(block, c.block.size(), c.valueCount, c.rowCount, "17"),
                  CP_ERR_STATE);
        EXPECT_EQ(
            trace.count("Packed values for id 17: " + std::to_string(c.block.size()) + " bytes"),
            1);
    }
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"kept\"/></al></in>"
              "</attrGroup></dataResponse>");
}

TEST_F(Responses, PackedRefusals) {
    const std::string block("x\0", 2);
    EXPECT_EQ(cp_SetAttributeRowsPacked(block.data(), block.size(), 1, 1, "404"),
              CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SetAttributeRowsPacked(block.data(), block.size(), 1, 1, nullptr),
              CP_ERR_NO_REQUEST);
    EXPECT_TRUE(isOutstanding("17"));
    cp_CloseConnection();
    EXPECT_EQ(cp_SetAttributeRowsPacked(block.data(), block.size(), 1, 1, "17"), CP_ERR_STATE);
}

// A row too large for the buffer stops the rows there: those before it stay in the answer, as
// with cp_SetAttributeRows.
TEST_F(Responses, PackedRowsStopAtTheFirstRowThatFails) {
#if CPCI_TEST_ASAN
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
    // Two rows of 220,000 values: the first all empty, the second all one 10,000-byte value
    // (more than 2^31 bytes, refused before anything is allocated).
    const int count = 220000;
    std::string value(10000, 'v');
    std::string block(count, '\0');
    block.reserve(block.size() + (size_t)count * (value.size() + 1));
    for (int i = 0; i < count; ++i) block.append(value.c_str(), value.size() + 1);
    testing::internal::CaptureStdout();
    int rc = cp_SetAttributeRowsPacked(block.data(), block.size(), count, 2, "17");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_NE(out.find("TkW cp_SetAttributeRowsPacked Out of Memory attempting to obtain"),
              std::string::npos);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    std::string empty;
    for (int i = 0; i < count; ++i) empty += "<a v=\"\"/>";
    EXPECT_EQ(s.line(), "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al>" + empty +
                            "</al></in></attrGroup></dataResponse>");
}

// Out of memory, for the buffer's growth or for the pointers of a wide row: CP_ERR_NO_MEMORY
// with its notice, the request stays outstanding, and its error answer still goes out.
TEST_F(Responses, PackedRowsWithoutMemory) {
    initial_string_size = 256;
    ASSERT_NE(getStringBuffer(group("Epoch")), nullptr);  // made before allocation fails
    struct Case {
        const char* what;
        int valueCount;
        size_t valueLength;
        const char* notice;
    };
    const Case cases[] = {
        {"the buffer cannot grow", 1, 2000,
         "TkW cp_SetAttributeRowsPacked Out of Memory attempting to obtain"},
        {"no room for the pointers of a wide row", 100, 1,
         "TkW cp_SetAttributeRowsPacked no memory for 100 values\n"},
    };
    int id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = std::to_string(id++);
        collect(request, "Epoch");
        std::string block;
        for (int i = 0; i < c.valueCount; ++i) block += std::string(c.valueLength, 'v') + '\0';
        testing::internal::CaptureStdout();
        int rc;
        {
            failalloc::FailScope fail(0);
            rc = cp_SetAttributeRowsPacked(block.data(), block.size(), c.valueCount, 1,
                                           request.c_str());
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
        EXPECT_NE(out.find(c.notice), std::string::npos) << out;
        EXPECT_TRUE(isOutstanding(request.c_str()));
        EXPECT_EQ(cp_SendError(7, request.c_str()), CP_OK);
        EXPECT_EQ(s.line(), "<dataResponse id=\"" + request +
                                "\"><attrGroup name=\"Epoch\"><error rc=\"7\"/></attrGroup>"
                                "</dataResponse>");
    }
}

TEST_F(Responses, SecondAnswerIsNoRequest) {
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    TraceCapture trace("error");
    const char* v[] = {"1"};
    EXPECT_EQ(cp_SendData("17"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SendError(1, "17"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SetAttributeValues(v, 1, "17"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SendData(nullptr), CP_ERR_NO_REQUEST);
    EXPECT_EQ(trace.count("Did not find id 17"), 3);
    ASSERT_TRUE(s.agent.waitForLines(2));
    EXPECT_FALSE(s.agent.waitForLines(3, std::chrono::milliseconds(100)));
}

TEST_F(Responses, ErrorAfterRowsDropsTheRows) {
    const char* v[] = {"1", "2"};
    EXPECT_EQ(cp_SetAttributeValues(v, 2, "17"), CP_OK);
    EXPECT_EQ(cp_SendError(5, "17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error rc=\"5\"/></attrGroup>"
              "</dataResponse>");
    // The next answer on this group starts clean.
    collect("18", "Epoch");
    EXPECT_EQ(cp_SendData("18"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"18\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>");
}

TEST_F(Responses, TaskIdIsNotAGroup) {
    cpRequest* r = s.request({"<taskRequest id=\"t\"><task command=\"c\"/></taskRequest>"});
    requests.push_back(r);
    TraceCapture trace("error");
    const char* v[] = {"1"};
    EXPECT_EQ(cp_SetAttributeValues(v, 1, "t"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SendData("t"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SendError(1, "t"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(trace.count("Did not find id t"), 3);
    EXPECT_TRUE(isOutstanding("t"));
    EXPECT_EQ(cp_SendTaskRC(0, "t"), CP_OK);
    EXPECT_EQ(s.line(), "<taskResponse id=\"t\" rc=\"0\"/>");
}

TEST_F(Responses, ReserveArithmeticWithSmallInitialSize) {
    initial_string_size = 256;
    std::string hundred(100, 'x');
    const char* row[] = {hundred.c_str(), hundred.c_str(), hundred.c_str()};
    EXPECT_EQ(cp_SetAttributeValues(row, 3, "17"), CP_OK);
    PXV::String* buffer = getStringBuffer(group("Epoch"));
    // 46-byte header + 640 + 3 * 118 = 1040, doubled by the percent increment of 100.
    EXPECT_EQ(buffer->getCapacity(), 2080);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
}

TEST_F(Responses, ReserveWithDefaultInitialSizeDoesNotGrow) {
    std::string hundred(100, 'x');
    const char* row[] = {hundred.c_str(), hundred.c_str(), hundred.c_str()};
    EXPECT_EQ(cp_SetAttributeValues(row, 3, "17"), CP_OK);
    EXPECT_EQ(getStringBuffer(group("Epoch"))->getCapacity(), 4096);
}

TEST_F(Responses, GrowthFailureIsNoMemoryAndErrorStillAnswers) {
    initial_string_size = 256;
    std::string big(2000, 'x');
    const char* row[] = {big.c_str()};
    ASSERT_NE(getStringBuffer(group("Epoch")), nullptr);  // made before allocation fails
    testing::internal::CaptureStdout();
    int rc;
    {
        failalloc::FailScope fail(0);
        rc = cp_SetAttributeValues(row, 1, "17");
    }
    int again = cp_SetAttributeValues(row, 1, "17");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_EQ(again, CP_ERR_NO_MEMORY);  // the rows are lost: no partial answer goes out
    EXPECT_NE(out.find("TkW cp_SetAttributeValues Out of Memory attempting to obtain 2704 "
                       "bytes1\n"),
              std::string::npos);
    EXPECT_NE(out.find("TkW cp_SetAttributeValues no memory in string buffer1\n"),
              std::string::npos);
    EXPECT_TRUE(isOutstanding("17"));
    EXPECT_EQ(cp_SendError(7, "17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error rc=\"7\"/></attrGroup>"
              "</dataResponse>");
}

TEST_F(Responses, RowTooLargeForAnIntIsRefused) {
    // 3 million pointers to one 1000-byte value: more than 2^31 bytes, never allocated.
    std::string value(1000, 'v');
    std::vector<const char*> row(3000000, value.c_str());
    testing::internal::CaptureStdout();
    int rc = cp_SetAttributeValues(row.data(), (int)row.size(), "17");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_NE(out.find("TkW cp_SetAttributeValues Out of Memory"), std::string::npos);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>");
}

// Standard output a pipe whose reader is gone: the notice is lost, the process stays, and
// SIGPIPE keeps its default disposition, unblocked and not pending.
TEST_F(Responses, NoticeToAClosedPipeIsLostNotTheProcess) {
    std::string value(1000, 'v');
    std::vector<const char*> row(3000000, value.c_str());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    fflush(stdout);
    int savedStdout = dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    close(fds[1]);
    struct sigaction dfl, saved;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
    int rc = cp_SetAttributeValues(row.data(), (int)row.size(), "17");
    struct sigaction now;
    sigaction(SIGPIPE, &saved, &now);
    sigset_t mask, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    clearerr(stdout);
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>");
}

// A data or error answer whose write fails still answers the request: the id is no longer
// outstanding, a second answer of either kind is refused, and rows set for it afterwards too.
// An unsent answer to another id stays outstanding.
TEST(AnswerWriteFailure, StillAnswersTheRequest) {
    const struct {
        const char* name;
        bool rowsFor18;  // rows for request 18 set before: the error goes in a message of its own
        int (*answer)();
    } answers[] = {
        {"cp_SendData", false, [] { return cp_SendData("17"); }},
        {"cp_SendError", false, [] { return cp_SendError(5, "17"); }},
        {"cp_SendError beside another unsent answer", true, [] { return cp_SendError(5, "17"); }},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.name);
        Session s;
        ASSERT_TRUE(s.openRegistered());
        std::vector<cpRequest*> handed;
        for (const char* id : {"17", "18"}) {
            handed.push_back(s.request({std::string("<dataRequest id=\"") + id +
                                        "\"><attrGroup name=\"Epoch\"/></dataRequest>"}));
            ASSERT_EQ(handed.back()->type, CP_COLLECTDATA);
        }
        const char* row[] = {"r"};
        if (a.rowsFor18) {
            ASSERT_EQ(cp_SetAttributeValues(row, 1, "18"), CP_OK);
        }
        clientSocket->closeSocket();
        EXPECT_EQ(a.answer(), CP_ERR_WRITE);
        EXPECT_FALSE(isOutstanding("17"));
        EXPECT_EQ(cp_SendData("17"), CP_ERR_NO_REQUEST);
        EXPECT_EQ(cp_SendError(1, "17"), CP_ERR_NO_REQUEST);
        EXPECT_EQ(cp_SetAttributeValues(row, 1, "17"), CP_ERR_NO_REQUEST);
        EXPECT_TRUE(isOutstanding("18"));
        for (cpRequest* r : handed) cp_FreeRequest(r);
    }
}

// The parser decodes the agent's id; an answer carries it encoded again, so that the agent
// reads back the id it sent. Rows and the error form go through the same header.
TEST_F(Responses, AgentIdIsEncodedAgainInTheAnswer) {
    const std::string sent = "q&quot;1&amp;2&lt;3";  // the id q"1&2<3 as the agent wrote it
    collect(sent, "Epoch");
    const char* id = requests.back()->requestID;
    EXPECT_STREQ(id, "q\"1&2<3");
    const char* row[] = {"v"};
    EXPECT_EQ(cp_SetAttributeValues(row, 1, id), CP_OK);
    EXPECT_EQ(cp_SetAttributeValues(row, 1, id), CP_OK);
    EXPECT_EQ(cp_SendData(id), CP_OK);
    EXPECT_EQ(s.line(), "<dataResponse id=\"" + sent +
                            "\"><attrGroup name=\"Epoch\"><in><al><a v=\"v\"/></al></in><in><al><a "
                            "v=\"v\"/></al></in></attrGroup></dataResponse>");
    collect(sent, "Epoch_All");
    EXPECT_EQ(cp_SendError(4, id), CP_OK);
    EXPECT_EQ(s.line(), "<dataResponse id=\"" + sent +
                            "\"><attrGroup name=\"Epoch_All\"><error rc=\"4\"/></attrGroup>"
                            "</dataResponse>");
}

class ThreadedResponses : public Responses {
  protected:
    std::vector<std::string> properties() override { return {"CP_MULTITHREADED="}; }
};

TEST_F(ThreadedResponses, BufferIsReleasedAfterEachAnswer) {
    attrGroup* epoch = group("Epoch");
    const char* v[] = {"1"};
    EXPECT_EQ(cp_SetAttributeValues(v, 1, "17"), CP_OK);
    EXPECT_NE(pthread_getspecific(epoch->bufferKey), nullptr);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(pthread_getspecific(epoch->bufferKey), nullptr);
    initial_string_size = 300;
    collect("18", "Epoch");
    PXV::String* fresh = getStringBuffer(epoch);  // a new one, of the current initial size
    EXPECT_EQ(fresh->getCapacity(), 300);
    EXPECT_EQ(fresh->size(), 0);
    EXPECT_EQ(cp_SetAttributeValues(v, 1, "18"), CP_OK);
    EXPECT_EQ(cp_SendError(1, "18"), CP_OK);
    EXPECT_EQ(pthread_getspecific(epoch->bufferKey), nullptr);
}

TEST_F(ThreadedResponses, RowsLeftFromAnotherRequestNeverGoOutUnderThisId) {
    const char* v[] = {"stale"};
    EXPECT_EQ(cp_SetAttributeValues(v, 1, "17"), CP_OK);
    // 17 is answered from another thread; its rows stay in this thread's buffer. (In
    // threaded mode that thread's own buffer is released after its answer.)
    std::thread other([] { EXPECT_EQ(cp_SendError(1, "17"), CP_OK); });
    other.join();
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error rc=\"1\"/></attrGroup>"
              "</dataResponse>");
    collect("18", "Epoch");
    TraceCapture trace("error");
    const char* w[] = {"fresh"};
    EXPECT_EQ(cp_SetAttributeValues(w, 1, "18"), CP_OK);
    EXPECT_EQ(cp_SendData("18"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"18\"><attrGroup name=\"Epoch\"><in><al><a v=\"fresh\"/></al>"
              "</in></attrGroup></dataResponse>");
    EXPECT_EQ(trace.count("Rows of an unsent answer to another request dropped before id 18"), 1);
}

// One thread builds the answers of several ids of one group at once, in any order: every row
// that was accepted goes out in its own answer, and an error for one id leaves the rows of the
// others alone.
struct Step {
    char op;  // 'r' a row with `value`, 'd' cp_SendData, 'e' cp_SendError with code 6
    const char* id;
    const char* value;
};
struct InterleaveCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // what the agent receives, in order
};

std::string answerLine(const char* id, std::vector<const char*> rows) {
    std::string line = std::string("<dataResponse id=\"") + id + "\"><attrGroup name=\"Epoch\">";
    for (const char* v : rows) line += std::string("<in><al><a v=\"") + v + "\"/></al></in>";
    return line + "</attrGroup></dataResponse>";
}

std::string errorLine(const char* id) {
    return std::string("<dataResponse id=\"") + id +
           "\"><attrGroup name=\"Epoch\"><error rc=\"6\"/></attrGroup></dataResponse>";
}

const std::vector<InterleaveCase>& interleaveCases() {
    static const std::vector<InterleaveCase> cases = {
        {"BackAndForth",
         {{'r', "1", "a"}, {'r', "2", "b"}, {'r', "1", "c"}, {'d', "1", ""}, {'d', "2", ""}},
         {answerLine("1", {"a", "c"}), answerLine("2", {"b"})}},
        {"ErrorForAnotherIdBetweenRows",
         {{'r', "3", "a"}, {'e', "4", ""}, {'r', "3", "b"}, {'d', "3", ""}},
         {errorLine("4"), answerLine("3", {"a", "b"})}},
        {"ErrorForAParkedId",
         {{'r', "1", "a"}, {'r', "2", "b"}, {'e', "1", ""}, {'r', "2", "c"}, {'d', "2", ""}},
         {errorLine("1"), answerLine("2", {"b", "c"})}},
        {"SentInTheOtherOrder",
         {{'r', "1", "a"}, {'r', "2", "b"}, {'d', "2", ""}, {'r', "1", "c"}, {'d', "1", ""}},
         {answerLine("2", {"b"}), answerLine("1", {"a", "c"})}},
        {"EmptyAnswerBetweenRows",
         {{'r', "1", "a"}, {'d', "2", ""}, {'r', "1", "b"}, {'d', "1", ""}},
         {answerLine("2", {}), answerLine("1", {"a", "b"})}},
        {"ThreeIdsInTurn",
         {{'r', "1", "a"},
          {'r', "2", "b"},
          {'r', "3", "c"},
          {'r', "1", "d"},
          {'r', "3", "e"},
          {'r', "2", "f"},
          {'d', "3", ""},
          {'d', "1", ""},
          {'d', "2", ""}},
         {answerLine("3", {"c", "e"}), answerLine("1", {"a", "d"}), answerLine("2", {"b", "f"})}},
    };
    return cases;
}

class Interleaved : public ::testing::TestWithParam<std::tuple<InterleaveCase, bool>> {};

TEST_P(Interleaved, EveryAcceptedRowGoesOutInItsOwnAnswer) {
    const InterleaveCase& c = std::get<0>(GetParam());
    bool threaded = std::get<1>(GetParam());
    Session s;
    std::vector<std::string> properties;
    if (threaded) properties.push_back("CP_MULTITHREADED=");
    ASSERT_TRUE(s.openRegistered(properties));
    std::vector<cpRequest*> requests;
    for (const char* id : {"1", "2", "3", "4"}) {
        requests.push_back(s.request({std::string("<dataRequest id=\"") + id +
                                      "\"><attrGroup name=\"Epoch\"/></dataRequest>"}));
        ASSERT_EQ(requests.back()->type, CP_COLLECTDATA);
    }
    for (const Step& step : c.steps) {
        SCOPED_TRACE(std::string(1, step.op) + " " + step.id);
        const char* row[] = {step.value};
        int rc = step.op == 'r'   ? cp_SetAttributeValues(row, 1, step.id)
                 : step.op == 'd' ? cp_SendData(step.id)
                                  : cp_SendError(6, step.id);
        EXPECT_EQ(rc, CP_OK);
    }
    for (const std::string& expected : c.lines) EXPECT_EQ(s.line(), expected);
    EXPECT_FALSE(s.agent.waitForLines(1 + 4 + c.lines.size() + 1, std::chrono::milliseconds(50)));
    // Nothing is left parked: a single-threaded provider keeps the one buffer of the group.
    EXPECT_EQ(responseBufferCount(), threaded ? 0 : 1);
    for (cpRequest* r : requests) cp_FreeRequest(r);
}

INSTANTIATE_TEST_SUITE_P(Responses, Interleaved,
                         ::testing::Combine(::testing::ValuesIn(interleaveCases()),
                                            ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "_Threaded" : "");
                         });

// A parked answer whose request was answered from another thread is dropped when the thread
// parks again, so abandoned answers do not pile up; and its rows never go out.
TEST_F(Responses, ParkedAnswerOfARequestAnsweredElsewhereIsDropped) {
    collect("18", "Epoch");
    collect("19", "Epoch");
    const char* v[] = {"v"};
    ASSERT_EQ(cp_SetAttributeValues(v, 1, "17"), CP_OK);
    ASSERT_EQ(cp_SetAttributeValues(v, 1, "18"), CP_OK);  // 17 parked
    EXPECT_EQ(responseBufferCount(), 2);
    std::thread other([] { EXPECT_EQ(cp_SendError(1, "17"), CP_OK); });
    other.join();
    ASSERT_EQ(cp_SetAttributeValues(v, 1, "19"), CP_OK);  // 18 parked, 17 dropped
    EXPECT_EQ(responseBufferCount(), 2);
    EXPECT_EQ(cp_SendData("17"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(cp_SendData("19"), CP_OK);
    EXPECT_EQ(cp_SendData("18"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error rc=\"1\"/>"
              "</attrGroup></dataResponse>");
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"19\"><attrGroup name=\"Epoch\"><in><al><a v=\"v\"/>"
              "</al></in></attrGroup></dataResponse>");
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"18\"><attrGroup name=\"Epoch\"><in><al><a v=\"v\"/>"
              "</al></in></attrGroup></dataResponse>");
    EXPECT_EQ(responseBufferCount(), 1);
}

// Out of memory for the buffer a second answer needs: the row is refused and the first answer
// stays whole.
TEST_F(Responses, NoMemoryToParkRefusesTheRowAndKeepsTheOtherAnswer) {
    collect("18", "Epoch");
    const char* a[] = {"a"};
    ASSERT_EQ(cp_SetAttributeValues(a, 1, "17"), CP_OK);
    testing::internal::CaptureStdout();
    int rc;
    {
        failalloc::FailScope fail(0);
        rc = cp_SetAttributeValues(a, 1, "18");
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_NE(out.find("TkW cp_SetAttributeValues no memory in string buffer1"), std::string::npos);
    EXPECT_EQ(responseBufferCount(), 1);
    const char* b[] = {"b"};
    ASSERT_EQ(cp_SetAttributeValues(b, 1, "17"), CP_OK);
    EXPECT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"a\"/>"
              "</al></in><in><al><a v=\"b\"/></al></in></attrGroup></dataResponse>");
}

}  // namespace

namespace {

// Sets `rows` rows of one 1000-byte value for `id` and sends the answer: about 1 MB per 1000
// rows. Returns the answer the agent got.
std::string sendLargeAnswer(Session& s, const char* id, int rows) {
    std::string value(1000, 'x');
    const char* row[] = {value.c_str()};
    for (int i = 0; i < rows; ++i) EXPECT_EQ(cp_SetAttributeValues(row, 1, id), CP_OK);
    EXPECT_EQ(cp_SendData(id), CP_OK);
    return s.line();
}

std::string largeAnswer(const char* id, int rows) {
    std::string out = std::string("<dataResponse id=\"") + id + "\"><attrGroup name=\"Epoch\">";
    for (int i = 0; i < rows; ++i)
        out += "<in><al><a v=\"" + std::string(1000, 'x') + "\"/></al></in>";
    return out + "</attrGroup></dataResponse>";
}

}  // namespace

// The block of a large answer leaves its group after the send and is kept, alone, for the next
// large answer of any group, which writes into it; small answers never take it. It goes when
// it has been idle for its time (looked at by the sends and by each wait as it starts), and at
// the close.
TEST_F(Responses, LargeAnswerBlockIsKeptBoundedForTheNextLargeAnswer) {
    ASSERT_EQ(spareBufferCapacity(), 0);
    EXPECT_EQ(sendLargeAnswer(s, "17", 3000), largeAnswer("17", 3000));
    EXPECT_EQ(responseBufferCount(), 0);  // the group starts its next answer small again
    int kept = spareBufferCapacity();
    EXPECT_GT(kept, 3000 * 1000);

    collect("18", "Epoch");  // a small answer leaves the spare alone
    const char* v[] = {"v"};
    ASSERT_EQ(cp_SetAttributeValues(v, 1, "18"), CP_OK);
    ASSERT_EQ(cp_SendData("18"), CP_OK);
    EXPECT_EQ(s.line(),
              "<dataResponse id=\"18\"><attrGroup name=\"Epoch\"><in><al><a v=\"v\"/>"
              "</al></in></attrGroup></dataResponse>");
    EXPECT_EQ(spareBufferCapacity(), kept);

    // The next large answer, of another group, takes the spare once it passes 1 MiB and gives
    // it back after its send; its bytes are those it would have had in a block of its own.
    cpRequest* r =
        s.request({"<dataRequest id=\"19\"><attrGroup name=\"Epoch_All\"/></dataRequest>"});
    ASSERT_NE(r, nullptr);
    requests.push_back(r);
    std::string value(1000, 'y');
    const char* row[] = {value.c_str()};
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(cp_SetAttributeValues(row, 1, "19"), CP_OK);
    EXPECT_EQ(spareBufferCapacity(), 0);
    ASSERT_EQ(cp_SendData("19"), CP_OK);
    std::string expected = "<dataResponse id=\"19\"><attrGroup name=\"Epoch_All\">";
    for (int i = 0; i < 2000; ++i) expected += "<in><al><a v=\"" + value + "\"/></al></in>";
    EXPECT_EQ(s.line(), expected + "</attrGroup></dataResponse>");
    EXPECT_EQ(spareBufferCapacity(), kept);

    // Idle past its time: the next wait for a request frees it.
    setSpareIdleMs(0);
    collect("20", "Epoch");
    EXPECT_EQ(spareBufferCapacity(), 0);
    // ... and so does the next send.
    EXPECT_EQ(sendLargeAnswer(s, "20", 1500), largeAnswer("20", 1500));
    EXPECT_EQ(spareBufferCapacity(), 0);
    setSpareIdleMs(10000);

    collect("21", "Epoch");
    EXPECT_EQ(sendLargeAnswer(s, "21", 1500), largeAnswer("21", 1500));
    EXPECT_GT(spareBufferCapacity(), 1500 * 1000);
    cp_CloseConnection();
    EXPECT_EQ(spareBufferCapacity(), 0);
}
