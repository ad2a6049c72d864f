// The cache file reader against the real client library: each case writes a cache file, makes
// a collection request outstanding at the test agent, runs the reader, sends the answer and
// compares the bytes the agent received.
#include "gm_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gm_cycle.h"
#include "gm_test_session.h"
#include "support/FailAlloc.h"

using gm_test::Row;

namespace {

// Gives the attribute group name that the tests pass to the collection request and expect back in
// the answer. ReaderReadError also uses it as a test name suffix, where googletest accepts
// letters, digits and underscores, so a group that falls through to "?" would not work there.
const char* groupName(gm_pmx_attr_group_e group) {
    switch (group) {
        case GM_EPOCH:
            return "Epoch";
        case GM_EPOCH_ALL:
            return "Epoch_All";
        case GM_PACKET_REFERENCES:
            return "Packet_References";
    }
    return "?";
}

// Finds a group's definition by looking up the three known handles and comparing the group stored
// in each result. The tests dereference the returned pointer straight away, so a group added to
// one of their tables needs its handle in this list too.
const gm_group_def* defOf(gm_pmx_attr_group_e group) {
    for (const char* h : {gm_handle_epoch, gm_handle_epoch_all, gm_handle_pkt_refs}) {
        const gm_group_def* def = gm_find_group(h);
        if (def != nullptr && def->group == group) return def;
    }
    return nullptr;
}

// Builds one single-character column per step from 'a' on: letters(9) is a to i, the nine Epoch
// columns, and letters(11) is a to k, the Epoch_All columns before the last one.
Row letters(int n) {
    Row row;
    for (int i = 0; i < n; ++i) row.push_back(std::string(1, static_cast<char>('a' + i)));
    return row;
}

Row withLast(Row row, const std::string& last) {
    row.push_back(last);
    return row;
}

// Tests compare content with this by pointer, which keeps a missing file apart from an existing
// file with no bytes (""). The two give different results and a different cache-seen flag.
const char* const kMissing = nullptr;  // no cache file at all

struct ReaderCase {
    const char* name;
    gm_pmx_attr_group_e group;
    const char* content;  // kMissing: no file
    bool noData;
    int result;
    std::vector<Row> rows;  // what the data answer carries after the reader ran
    bool seen;              // the cache-seen flag afterwards
};

// The first column is 300 characters long and the expected row holds 256 of them, with b to i
// intact. The cut must therefore drop the rest of the column without losing the position of the
// next separator.
std::string longFirstColumn() {
    return std::string(300, 'L') + ";b;c;d;e;f;g;h;i\n";
}

// 4095 bytes fill the line buffer, so "b;c" is read as a line of its own.
std::string splitLine() {
    return std::string(4095, 'y') + "b;c\n";
}

// ReaderCase stores bare pointers into these strings, so they have to outlive the table. A
// temporary string inside readerCases() would leave content dangling.
const std::string kLongFirst = longFirstColumn();
const std::string kSplit = splitLine();

// The line "x;y" read after a full row: x lands in the first column, y in the last, and b to h
// stay from the row before, giving x;b;c;d;e;f;g;h;y.
Row epochCarried() {
    Row row = letters(9);
    row[0] = "x";
    row[8] = "y";
    return row;
}

// The same "x;y" with no row before it: there is nothing to carry over, so the seven middle
// columns are empty.
Row firstRowGaps() {
    Row row(9, "");
    row[0] = "x";
    row[8] = "y";
    return row;
}

Row epochAllDigits() {
    Row row = letters(11);
    row.push_back("1");  // width 1 keeps the first character of "12"
    return row;
}

// Twelve columns come from the file; the thirteenth, "1", is not in it and is added by the reader.
// That is why the no-data row of this group is also 13 wide.
Row pktRefsRow() {
    Row row;
    for (int i = 1; i <= 12; ++i) row.push_back("p" + std::to_string(i));
    row.push_back("1");
    return row;
}

// What remains of kSplit: the 4095 y's contain no separator and are skipped like a heading, then
// "b;c" fills the first and last columns of a first row.
Row splitRow() {
    Row row(9, "");
    row[0] = "b";
    row[8] = "c";
    return row;
}

// Three outcomes need telling apart. An empty file counts as seen and gives zero rows with result
// 0. A missing file gives result 1 for the two epoch groups, but a no-data row and result 0 for
// Packet_References. With noData set the flag stays false even when a file exists, and the groups
// other than Epoch_All are refused with 5.
std::vector<ReaderCase> readerCases() {
    return {
        {"NineEpochColumns", GM_EPOCH, "a;b;c;d;e;f;g;h;i\n", false, 0, {letters(9)}, true},
        {"EpochAllEmptyColumns",
         GM_EPOCH_ALL,
         ";;;;;;;;;;;1\n",
         false,
         0,
         {withLast(Row(11, ""), "1")},
         true},
        {"PacketReferencesGetsStatusOne",
         GM_PACKET_REFERENCES,
         "p1;p2;p3;p4;p5;p6;p7;p8;p9;p10;p11;p12\n",
         false,
         0,
         {pktRefsRow()},
         true},
        {"LongColumnIsCut",
         GM_EPOCH,
         kLongFirst.c_str(),
         false,
         0,
         {[] {
             Row r = letters(9);
             r[0] = std::string(256, 'L');
             return r;
         }()},
         true},
        {"LastColumnKeepsSemicolons",
         GM_EPOCH,
         "a;b;c;d;e;f;g;h;i;j\n",
         false,
         0,
         {[] {
             Row r = letters(9);
             // Splitting stops once the last column is reached, so the ninth column takes the rest
             // of the line, including its semicolon.
             r[8] = "i;j";
             return r;
         }()},
         true},
        {"CarriageReturnsDroppedFromLastOnly",
         GM_EPOCH,
         "a;b\r;c;d;e;f;g;h;i\r\n",
         false,
         0,
         {[] {
             Row r = letters(9);
             // The carriage return after b belongs to a middle column and is kept; the one before
             // the line feed is in the last column and is dropped.
             r[1] = "b\r";
             return r;
         }()},
         true},
        {"LineBreaksInsideLastColumnDropped",
         GM_EPOCH,
         "a;b;c;d;e;f;g;h;i\rj\r\n",
         false,
         0,
         {[] {
             Row r = letters(9);
             r[8] = "ij";
             return r;
         }()},
         true},
        {"LinesWithoutSeparatorSkipped",
         GM_EPOCH,
         "\nheading\na;b;c;d;e;f;g;h;i\n\n",
         false,
         0,
         {letters(9)},
         true},
        {"EmptyFileGivesNoRow", GM_EPOCH, "", false, 0, {}, true},
        {"MissingSeparatorsKeepPreviousRow",
         GM_EPOCH,
         "a;b;c;d;e;f;g;h;i\nx;y\n",
         false,
         0,
         {letters(9), epochCarried()},
         true},
        {"MissingSeparatorsOnFirstRowAreEmpty",
         GM_EPOCH,
         "x;y\n",
         false,
         0,
         {firstRowGaps()},
         true},
        {"NoFinalLineFeed",
         GM_EPOCH_ALL,
         "a;b;c;d;e;f;g;h;i;j;k;12",
         false,
         0,
         {epochAllDigits()},
         true},
        {"LineLongerThanBufferReadOnAsNewLine",
         GM_EPOCH,
         kSplit.c_str(),
         false,
         0,
         {splitRow()},
         true},
        {"PacketReferencesMissingGivesNoDataRow",
         GM_PACKET_REFERENCES,
         kMissing,
         false,
         0,
         {gm_test::noDataRow(13)},
         false},
        {"EpochMissingGivesOne", GM_EPOCH, kMissing, false, 1, {}, false},
        {"EpochAllMissingGivesOne", GM_EPOCH_ALL, kMissing, false, 1, {}, false},
        {"EpochAllNoDataIgnoresFile",
         GM_EPOCH_ALL,
         "a;b;c;d;e;f;g;h;i;j;k;1\n",
         true,
         0,
         {gm_test::noDataRow(12)},
         false},
        {"EpochNoDataIsRefused", GM_EPOCH, "a;b;c;d;e;f;g;h;i\n", true, 5, {}, false},
        {"PacketReferencesNoDataIsRefused", GM_PACKET_REFERENCES, kMissing, true, 5, {}, false},
    };
}

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, HandsTheExpectedRows) {
    const ReaderCase& c = GetParam();
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "cache17.log";
    if (c.content != kMissing) {
        ASSERT_TRUE(gm_test::writeFile(path, c.content));
    }
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    // The request has to be outstanding before the reader runs, because the library refuses rows
    // for an id it is not waiting for; ReaderRefusal covers that case.
    ASSERT_NE(session.collect("17", groupName(c.group)), nullptr);

    const gm_group_def* def = defOf(c.group);
    int widths[GM_COLUMNS_MAX];
    // The reader gets a local copy of the widths, so nothing it does to the array can reach the
    // shared group definition that other cases use.
    std::copy(def->widths, def->widths + GM_COLUMNS_MAX, widths);
    char id[] = "17";
    bool seen = false;
    int result = setValsFromCache(id, &path[0], widths, def->columns, c.group, c.noData, &seen);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen, c.seen);
    // The data answer is sent even when the reader returned an error code. For those cases the
    // expected row list is empty, which shows that no row had been handed over before the failure.
    ASSERT_EQ(cp_SendData("17"), CP_OK);
    EXPECT_EQ(session.answer(), gm_test::dataAnswer("17", groupName(c.group), c.rows));
    if (c.content != kMissing) {
        EXPECT_EQ(gm_test::readFile(path), c.content) << "left in place";
    }
}

INSTANTIATE_TEST_SUITE_P(CacheFiles, ReaderTable, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& p) {
                             return std::string(p.param.name);
                         });

// A row refused by the library (here: the id is not outstanding) gives the group's code.
struct RefusalCase {
    gm_pmx_attr_group_e group;
    const char* content;
    bool noData;
    int result;
    const char* trace;
    int traced;  // how often the trace appears at error level
};

class ReaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefusal, GivesTheGroupCodeAndTraces) {
    const RefusalCase& c = GetParam();
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "cache.log";
    if (c.content != kMissing) {
        ASSERT_TRUE(gm_test::writeFile(path, c.content));
    }
    gm_test::LibrarySession session;
    // The session is opened but nothing is collected, so id 99 is unknown to the library and any
    // row handed over for it is refused.
    ASSERT_TRUE(session.open());
    gm_test::TraceCapture trace("error");
    const gm_group_def* def = defOf(c.group);
    int widths[GM_COLUMNS_MAX];
    std::copy(def->widths, def->widths + GM_COLUMNS_MAX, widths);
    char id[] = "99";
    bool seen = false;
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, def->columns, c.group, c.noData, &seen),
              c.result);
    EXPECT_EQ(gm_test::countOf(trace.text(), c.trace), c.traced) << trace.text();
}

INSTANTIATE_TEST_SUITE_P(
    NotOutstanding, ReaderRefusal,
    ::testing::Values(
        RefusalCase{GM_EPOCH_ALL, "a;b;c;d;e;f;g;h;i;j;k;1\n", false, 2,
                    "Error setting attribute Epoch_All values", 1},
        RefusalCase{GM_EPOCH, "a;b;c;d;e;f;g;h;i\n", false, 3,
                    "Error setting Epoch attribute values", 1},
        RefusalCase{GM_PACKET_REFERENCES, "1;2;3;4;5;6;7;8;9;10;11;12\n", false, 4,
                    "Error setting Pkt_Refs attribute values", 1},
        RefusalCase{GM_EPOCH_ALL, kMissing, true, 2, "Error setting attribute Epoch_All values", 1},
        // The refusal of the Packet_References no-data row is traced at detail level only.
        RefusalCase{GM_PACKET_REFERENCES, kMissing, false, 4,
                    "Error setting Pkt_Refs attribute values", 0}));

TEST(ReaderTrace, MissingFileLevelsDifferByGroup) {
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    ASSERT_NE(session.collect("5", "Packet_References"), nullptr);
    gm_test::TraceCapture trace("error");
    char id[] = "5";
    char epochPath[] = "/nonexistent/epochdp5.log";
    char pktPath[] = "/nonexistent/pktref5.log";
    int widths[GM_COLUMNS_MAX] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // Request 5 was collected for Packet_References, yet the Epoch call can use its id because a
    // missing Epoch file hands over no row. Both calls pass null for the cache-seen flag, which
    // the reader accepts.
    setValsFromCache(id, epochPath, widths, 9, GM_EPOCH, false, nullptr);
    EXPECT_EQ(setValsFromCache(id, pktPath, widths, 12, GM_PACKET_REFERENCES, false, nullptr), 0);
    std::string text = trace.text();
    EXPECT_EQ(gm_test::countOf(text, "Cache /nonexistent/epochdp5.log not found"), 1) << text;
    EXPECT_EQ(gm_test::countOf(text, "pktref5.log"), 0) << "detail level only: " << text;
}

// A read error ends in an error answer, never in a data answer of the rows read so far.
// /proc/self/mem is a regular file whose first read fails.
class ReaderReadError : public ::testing::TestWithParam<gm_pmx_attr_group_e> {};

TEST_P(ReaderReadError, GivesAnErrorCodeAndTraces) {
    gm_pmx_attr_group_e group = GetParam();
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    ASSERT_NE(session.collect("6", groupName(group)), nullptr);
    // Detail level is captured as well, so the check below that no success message appears covers
    // both levels.
    gm_test::TraceCapture trace("error,detail");
    char id[] = "6";
    char path[] = "/proc/self/mem";
    const gm_group_def* def = defOf(group);
    int widths[GM_COLUMNS_MAX];
    std::copy(def->widths, def->widths + GM_COLUMNS_MAX, widths);
    bool seen = false;
    // The epoch groups give 1, the same code as for a missing file, while Packet_References gives
    // 4, its code for a refused row. The flag tells the cases apart: the file was opened, so seen
    // is true although no row came out of it.
    EXPECT_EQ(setValsFromCache(id, path, widths, def->columns, group, false, &seen),
              group == GM_PACKET_REFERENCES ? 4 : 1);
    EXPECT_TRUE(seen);
    std::string text = trace.text();
    EXPECT_EQ(gm_test::countOf(text, "I/O error while feof(/proc/self/mem)"), 1) << text;
    EXPECT_EQ(gm_test::countOf(text, "Cache file was read successfully"), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Groups, ReaderReadError,
                         ::testing::Values(GM_EPOCH, GM_EPOCH_ALL, GM_PACKET_REFERENCES),
                         [](const ::testing::TestParamInfo<gm_pmx_attr_group_e>& p) {
                             return std::string(groupName(p.param));
                         });

TEST(ReaderArguments, OutOfRangeArgumentsAreRefusedWithoutTouchingTheFile) {
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "c.log";
    ASSERT_TRUE(gm_test::writeFile(path, "a;b\n"));
    char id[] = "1";
    int widths[GM_COLUMNS_MAX] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    bool seen = false;
    // Refused in turn: 13 columns where the array holds twelve widths, a single column (two is
    // accepted in the next test), null widths, and a group value outside the enumeration. No
    // library session is open here, so the check has to come before any row is handed over.
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, 13, GM_EPOCH, false, &seen), 5);
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, 1, GM_EPOCH, false, &seen), 5);
    EXPECT_EQ(setValsFromCache(id, &path[0], nullptr, 9, GM_EPOCH, false, &seen), 5);
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, 9, static_cast<gm_pmx_attr_group_e>(7), false,
                               &seen),
              5);
    EXPECT_FALSE(seen);
}

// Widths above the column buffer are held to 1023 characters instead of overflowing it.
TEST(ReaderArguments, OversizedWidthIsHeldToTheColumnBuffer) {
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "c.log";
    // The line is 2000 + 1 + 2000 = 4001 bytes, which fits the 4095 bytes of the line buffer. The
    // cut to 1023 therefore comes from the column buffer and not from a split line.
    ASSERT_TRUE(gm_test::writeFile(path, std::string(2000, 'w') + ";" + std::string(2000, 'z')));
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    ASSERT_NE(session.collect("8", "Epoch"), nullptr);
    char id[] = "8";
    int widths[GM_COLUMNS_MAX] = {100000, 100000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // With two columns the first ends at the separator and the second is already the last one, so
    // the zero widths after them play no part.
    EXPECT_EQ(setValsFromCache(id, &path[0], widths, 2, GM_EPOCH, false, nullptr), 0);
    ASSERT_EQ(cp_SendData("8"), CP_OK);
    EXPECT_EQ(
        session.answer(),
        gm_test::dataAnswer("8", "Epoch", {{std::string(1023, 'w'), std::string(1023, 'z')}}));
}

struct SlideCase {
    const char* text;
    unsigned position;
    long shift;
    // The strings are built with an explicit length, since a plain literal would end at its first
    // zero byte and leave the terminator out of the comparison.
    std::string expected;  // the whole buffer up to and including the terminator
};

class SlideTail : public ::testing::TestWithParam<SlideCase> {};

TEST_P(SlideTail, MovesTheTail) {
    const SlideCase& c = GetParam();
    char buffer[32];
    // The filler makes bytes beyond the text recognisable. For "abc" with position 3 and shift 4
    // just the terminator moves, from index 3 to 7, and the three # between them show that nothing
    // else was written.
    memset(buffer, '#', sizeof buffer);
    strcpy(buffer, c.text);
    // The result is 0 even for the shift that is not carried out: position 2 with shift -3 would
    // start at -1, so the text stays as it was.
    EXPECT_EQ(gm_slide_tail(buffer, c.position, c.shift), 0);
    EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlideTail,
    ::testing::Values(SlideCase{"abcdef", 3, -3, std::string("def\0", 4)},
                      SlideCase{"abcdef", 0, 0, std::string("abcdef\0", 7)},
                      SlideCase{"abcdef", 6, -6, std::string("\0", 1)},
                      SlideCase{"abcdef", 4, -1, std::string("abcef\0", 6)},
                      // A gap of two bytes opens before "cdef"; the gap keeps its old bytes.
                      SlideCase{"abcdef", 2, 2, std::string("abcdcdef\0", 9)},
                      SlideCase{"abc", 3, 4, std::string("abc\0###\0", 8)},
                      // A shift past the start of the text does nothing.
                      SlideCase{"abcdef", 2, -3, std::string("abcdef\0", 7)}));

}  // namespace

namespace {

// Only a regular file under the cache file's name is read: a symbolic link (even to a readable
// file full of rows), a FIFO (which must not block) or a directory counts as no cache file.
enum Planted { LINK, FIFO, DIRECTORY };

struct PlantedCase {
    const char* name;
    Planted planted;
    gm_pmx_attr_group_e group;
};

class ReaderPlanted : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(ReaderPlanted, CountsAsNoCacheFile) {
    const PlantedCase& c = GetParam();
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "cache.log";
    std::string target = tmp.dir() + "rows";
    // The target is a valid row, so following the link would set the flag and hand over data, and
    // the test would notice.
    ASSERT_TRUE(gm_test::writeFile(target, "a;b;c;d;e;f;g;h;i;j;k;1\n"));
    switch (c.planted) {
        case LINK:
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            break;
        case FIFO:
            // Nothing opens the writing end, so an ordinary blocking open for reading would hang
            // the test here.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case DIRECTORY:
            // A directory can be opened for reading and fails at the first read, so the reader has
            // to look at the file type; otherwise this would end as a read error with seen set.
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
    }
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    const char* name = groupName(c.group);
    ASSERT_NE(session.collect("3", name), nullptr);
    gm_test::TraceCapture trace("error");
    const gm_group_def* def = defOf(c.group);
    int widths[GM_COLUMNS_MAX];
    std::copy(def->widths, def->widths + GM_COLUMNS_MAX, widths);
    char id[] = "3";
    bool seen = false;
    int result = setValsFromCache(id, &path[0], widths, def->columns, c.group, false, &seen);
    EXPECT_FALSE(seen);
    EXPECT_EQ(gm_test::countOf(trace.text(), "Cache " + path + " not found"),
              c.group == GM_PACKET_REFERENCES ? 0 : 1)
        << trace.text();
    if (c.group == GM_PACKET_REFERENCES) {
        EXPECT_EQ(result, 0);
        ASSERT_EQ(cp_SendData("3"), CP_OK);
        EXPECT_EQ(session.answer(), gm_test::dataAnswer("3", name, {gm_test::noDataRow(13)}));
    } else {
        EXPECT_EQ(result, 1);
        // The reader's result doubles as the error code of the answer, so the agent receives 1 for
        // a missing epoch file.
        ASSERT_EQ(cp_SendError(result, "3"), CP_OK);
        EXPECT_EQ(session.answer(), gm_test::errorAnswer("3", name, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReaderPlanted,
    ::testing::Values(PlantedCase{"LinkEpochAll", LINK, GM_EPOCH_ALL},
                      PlantedCase{"LinkEpoch", LINK, GM_EPOCH},
                      PlantedCase{"LinkPacketReferences", LINK, GM_PACKET_REFERENCES},
                      PlantedCase{"FifoEpochAll", FIFO, GM_EPOCH_ALL},
                      PlantedCase{"FifoPacketReferences", FIFO, GM_PACKET_REFERENCES},
                      PlantedCase{"DirectoryEpoch", DIRECTORY, GM_EPOCH}),
    [](const ::testing::TestParamInfo<PlantedCase>& p) { return std::string(p.param.name); });

// Captures what the process writes on standard output while it lives.
class StdoutCapture {
  public:
    // Works on the file descriptor, so output written through stdio or directly to descriptor 1 is
    // caught alike. Flushing first sends text that is already buffered to the old target instead
    // of into the capture file.
    StdoutCapture() : file_(dir_.path() + "/stdout") {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture before reading: restoring flushes what is still buffered into the file.
    // Output written after this call goes to the real standard output again.
    std::string text() {
        restore();
        return gm_test::readFile(file_);
    }

  private:
    // Runs from text() and again from the destructor; saved_ set to -1 turns the second run into a
    // no-op. The flush must come before dup2, while descriptor 1 still refers to the capture file.
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    // Declared before file_ because members are initialised in declaration order and file_ is
    // built from the path of this directory.
    gm_test::TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

// An answer the library refuses for lack of memory: one notice from the library, the first
// refusal traced as usual, the rest counted in one trace line, and the answer an error.
TEST(ReaderOutOfMemory, RefusedAnswerGivesBoundedNotices) {
    const int rows = 500;
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "epochdp7.log";
    std::string content;
    for (int i = 0; i < rows; ++i) content += "a;b;c;d;e;f;g;h;" + std::to_string(i) + "\n";
    ASSERT_TRUE(gm_test::writeFile(path, content));
    gm_test::LibrarySession session;
    ASSERT_TRUE(session.open());
    ASSERT_NE(session.collect("7", "Epoch"), nullptr);
    gm_test::TraceCapture trace("error");
    const gm_group_def* def = defOf(GM_EPOCH);
    int widths[GM_COLUMNS_MAX];
    std::copy(def->widths, def->widths + GM_COLUMNS_MAX, widths);
    char id[] = "7";
    int result;
    StdoutCapture out;
    {
        // Every allocation of the library fails, as for an answer too large to hold.
        failalloc::FailScope fail(0);
        // The failing scope closes right after this call, so that reading the notices and sending
        // the error answer below can allocate again.
        result = setValsFromCache(id, &path[0], widths, def->columns, GM_EPOCH, false, nullptr);
    }
    std::string notices = out.text();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(gm_test::countOf(notices, "TkW"), 1) << notices.substr(0, 500);
    std::string text = trace.text();
    // The summary line starts with the same words as the ordinary refusal trace, so the count is
    // 2: one for the first refused row and one for the summary, which reports the other 500 - 1 =
    // 499.
    EXPECT_EQ(gm_test::countOf(text, "Error setting Epoch attribute values"), 2) << text;
    EXPECT_EQ(gm_test::countOf(text, "Error setting Epoch attribute values: " +
                                         std::to_string(rows - 1) + " more rows of request 7"),
              1)
        << text;
    // The request is still outstanding after 500 refused rows, so it can be closed with an error
    // answer carrying Epoch's refusal code 3.
    ASSERT_EQ(cp_SendError(result, "7"), CP_OK);
    EXPECT_EQ(session.answer(), gm_test::errorAnswer("7", "Epoch", 3));
}

}  // namespace
