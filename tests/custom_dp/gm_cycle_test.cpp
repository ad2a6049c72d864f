// The collection cycle's pieces against a temporary cache directory, and whole cycles run with a
// fake wrapper script and answered to the test agent.
#include "gm_cycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gm_script.h"
#include "gm_test_session.h"
#include "support/ScopedEnv.h"

using gm_test::Row;

namespace {

// Tests the collection cycle from its parts up to whole runs. The first tests call the group
// lookup, the preparation, the input writer and the cache removal directly, mostly on temporary
// directories. The Cycle fixture then connects a library session to a test agent and installs a
// fake wrapper script, which is steered through files in a record directory and notes there how it
// was called. gm_collect runs the cycle, after which the tests compare the agent's answer line,
// the script's notes and what is left in the cache directory.
const gm_group_def* epoch() {
    return gm_find_group("myh1");
}
const gm_group_def* epochAll() {
    return gm_find_group("myh2");
}
const gm_group_def* pktRefs() {
    return gm_find_group("myh3");
}

// cacheHome must end with a slash, since the file name is appended to it directly, and scriptHome
// must already be quoted and end with a blank. The zeroed rest means no script timeout and a
// script_quoting of 0, so quotes in scriptHome count towards the command limit unless a test sets
// that field.
gm_settings settingsFor(const std::string& cacheHome, const std::string& scriptHome) {
    gm_settings s;
    memset(&s, 0, sizeof s);
    snprintf(s.cache_home, sizeof s.cache_home, "%s", cacheHome.c_str());
    snprintf(s.script_home, sizeof s.script_home, "%s", scriptHome.c_str());
    return s;
}

// snprintf cuts a value that is longer than its field without a sign, so tests that need the full
// text check its length first.
gm_request_info infoWith(const std::string& fam, const std::string& rep,
                         const std::string& concat) {
    gm_request_info info;
    snprintf(info.famuuid, sizeof info.famuuid, "%s", fam.c_str());
    snprintf(info.repuuid, sizeof info.repuuid, "%s", rep.c_str());
    snprintf(info.concat, sizeof info.concat, "%s", concat.c_str());
    return info;
}

TEST(FindGroup, ByHandleText) {
    // The lookup has to compare text, because a handle may arrive at a different address than the
    // one in the group table.
    std::string copy = "myh2";  // equal text behind another pointer
    ASSERT_NE(gm_find_group(copy.c_str()), nullptr);
    EXPECT_EQ(gm_find_group(copy.c_str())->group, GM_EPOCH_ALL);
    EXPECT_EQ(epoch()->group, GM_EPOCH);
    EXPECT_EQ(pktRefs()->group, GM_PACKET_REFERENCES);
    EXPECT_EQ(gm_find_group("MYH1"), nullptr);
    EXPECT_EQ(gm_find_group("myh4"), nullptr);
    EXPECT_EQ(gm_find_group(nullptr), nullptr);
}

// One call of gm_prepare_cycle. code is 0 for success, otherwise the error the preparation ends
// with.
struct PrepareCase {
    const char* name;
    // A function instead of its result, so the lookup happens when the test runs and not while the
    // table is built.
    const gm_group_def* (*def)();
    std::string id;
    std::string fam;
    std::string concat;
    int code;
    std::string file;     // expected cache file name after the cache directory; "" none
    std::string command;  // expected after script_home; "" none
};

const std::string kFam = gm_test::kFamuuid;

// Code 6 stands for an unusable filter value: a FAMUUID of 31 characters, or an empty CONCAT. Code
// 5 here comes from a slash in the id, which would lead the file name out of the cache directory.
// The id "it's" shows the two treatments side by side: the file name takes it as it is, the
// command gets 'it'\''s'.
std::vector<PrepareCase> prepareCases() {
    return {
        {"EpochNeeds32Characters", epoch, "17", kFam.substr(0, 31), "x", 6, "", ""},
        {"EpochResetValue", epoch, "17", "0", "x", 6, "", ""},
        {"EpochArguments", epoch, "17", kFam, "x", 0, "epochdp17.log",
         "get_one_epoch '17' '" + kFam + "' 'rep'"},
        {"EpochAllArguments", epochAll, "17", "0", "", 0, "epoch17.log", "get_epoch '17'"},
        {"PktRefsArguments", pktRefs, "17", "0", "a,b", 0, "pktref17.log", "list_one_pkt '17'"},
        {"PktRefsNeedsConcat", pktRefs, "17", kFam, "", 6, "", ""},
        {"SlashInId", epochAll, "../x", "0", "", 5, "", ""},
        {"SlashInPktRefsId", pktRefs, "a/b", "0", "c", 5, "", ""},
        {"QuoteInId", epochAll, "it's", "0", "", 0, "epochit's.log", "get_epoch 'it'\\''s'"},
        {"EmptyId", epochAll, "", "0", "", 0, "epoch.log", "get_epoch ''"},
    };
}

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, CodeNameAndCommand) {
    const PrepareCase& c = GetParam();
    gm_test::TempDir tmp;
    gm_settings s = settingsFor(tmp.dir(), "'/w/unix_wrap' ");
    gm_request_info info = infoWith(c.fam, "rep", c.concat);
    char path[GM_CACHE_NAME_MAX + 1];
    char command[GM_COMMAND_MAX + 1];
    EXPECT_EQ(gm_prepare_cycle(c.def(), c.id.c_str(), &s, &info, path, command), c.code);
    // After a failed preparation both texts must be empty, so the buffers, which start out
    // uninitialized here, have to be written in every case.
    EXPECT_EQ(std::string(path), c.file.empty() ? "" : tmp.dir() + c.file);
    EXPECT_EQ(std::string(command), c.command.empty() ? "" : "'/w/unix_wrap' " + c.command);
    // Packet_References is the one group whose preparation writes a file, because its script gets
    // the CONCAT value through the cache file and not as an argument.
    bool inputWritten = c.def()->group == GM_PACKET_REFERENCES && c.code == 0;
    if (inputWritten) {
        EXPECT_EQ(gm_test::readFile(path), c.concat);
    }
    if (!inputWritten) {
        DIR* d = opendir(tmp.path().c_str());
        // Names beginning with a dot are not counted, which leaves out the directory's own two
        // entries.
        int entries = 0;
        while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(entries, 0) << "no file is created";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Prepare, ::testing::ValuesIn(prepareCases()),
                         [](const ::testing::TestParamInfo<PrepareCase>& p) {
                             return std::string(p.param.name);
                         });

// The cache file name holds at most 1023 characters.
TEST(PrepareLimits, CacheFileNameBoundary) {
    gm_request_info info = infoWith("0", "unknown", "unknown");
    for (size_t length : {1023u, 1024u}) {
        // For 1023 this gives 1010 letters between two slashes, a home of 1012, and the 11
        // characters of the file name complete the length.
        std::string home = "/" + std::string(length - 11 - 2, 'c') + "/";  // "epoch17.log" is 11
        gm_settings s = settingsFor(home, "'/w' ");
        char path[GM_CACHE_NAME_MAX + 1];
        char command[GM_COMMAND_MAX + 1];
        int code = gm_prepare_cycle(epochAll(), "17", &s, &info, path, command);
        if (length == 1023) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(strlen(path), 1023u);
        } else {
            EXPECT_EQ(code, 5);
            // An empty path also keeps a later removal from acting on a name that was cut short.
            EXPECT_STREQ(path, "") << "a name that does not fit is not formed";
        }
    }
}

// The command line holds at most 1022 characters, counted after quoting; a name already
// formed stays formed, so the cycle still removes a file of that name.
TEST(PrepareLimits, CommandLineBoundary) {
    gm_request_info info = infoWith("0", "unknown", "unknown");
    const std::string scriptHome = "'/w/unix_wrap' ";
    gm_settings s = settingsFor("/c/", scriptHome);
    // The quoted wrapper and its blank take 15 characters and the rest of the command 12, so the
    // id that just fits has 995. script_quoting is 0 here, hence the wrapper's quotes are counted.
    const size_t fixed = scriptHome.size() + strlen("get_epoch ''");
    char path[GM_CACHE_NAME_MAX + 1];
    char command[GM_COMMAND_MAX + 1];
    std::string id(1022 - fixed, '7');
    EXPECT_EQ(gm_prepare_cycle(epochAll(), id.c_str(), &s, &info, path, command), 0);
    EXPECT_EQ(strlen(command), 1022u);
    id += "7";
    EXPECT_EQ(gm_prepare_cycle(epochAll(), id.c_str(), &s, &info, path, command), 5);
    EXPECT_STREQ(command, "");
    // With 996 digits the file name has 1008 characters, which is within its own limit of 1023.
    // Only the command is too long.
    EXPECT_EQ(std::string(path), "/c/epoch" + id + ".log");
    std::string quotes(300, '\'');  // 300 characters, 1202 once quoted
    EXPECT_EQ(gm_prepare_cycle(epochAll(), quotes.c_str(), &s, &info, path, command), 5);
    EXPECT_STRNE(path, "");
}

// The quotes around the wrapper path do not count: the command line holds 1022 characters
// besides them, as it would with the path unquoted.
TEST(PrepareLimits, CommandLineBoundaryLeavesOutThePathsQuotes) {
    gm_request_info info = infoWith("0", "unknown", "unknown");
    gm_settings s = settingsFor("/c/", "'/w/it'\\''s' ");  // /w/it's quoted
    // Five is what quoting added to /w/it's: two outer quotes and three extra characters for the
    // apostrophe.
    s.script_quoting = 5;
    // The wrapper counts with its 8 unquoted characters, blank included, so 1022 - 20 leaves 1002
    // digits for the id.
    const size_t fixed = strlen("/w/it's ") + strlen("get_epoch ''");
    char path[GM_CACHE_NAME_MAX + 1];
    char command[GM_COMMAND_MAX + 1];
    std::string id(1022 - fixed, '7');
    EXPECT_EQ(gm_prepare_cycle(epochAll(), id.c_str(), &s, &info, path, command), 0);
    // The finished text is longer than 1022, so the buffer has to have room for the quotes on top
    // of the limit.
    EXPECT_EQ(strlen(command), 1022u + 5);
    EXPECT_EQ(std::string(command), "'/w/it'\\''s' get_epoch '" + id + "'");
    id += "7";
    EXPECT_EQ(gm_prepare_cycle(epochAll(), id.c_str(), &s, &info, path, command), 5);
    EXPECT_STREQ(command, "");
}

class InputFile : public ::testing::Test {
  protected:
    gm_test::TempDir tmp;
    // Built from tmp, which must therefore stay declared before it.
    std::string path = tmp.dir() + "pktref1.log";
};

TEST_F(InputFile, ReplacesAnOlderFileWithTheTextAlone) {
    // The older text is longer than the new one, so a write that did not truncate would leave its
    // tail behind.
    ASSERT_TRUE(gm_test::writeFile(path, "an older and longer content\n", 0600));
    EXPECT_TRUE(gm_write_input(path.c_str(), "a,b"));
    EXPECT_EQ(gm_test::readFile(path), "a,b");
}

TEST_F(InputFile, NewFileHasMode0644UnderTheUmask) {
    // A fixed umask makes the expected mode independent of the one the test was started with. It
    // is put back before the assertions, so a failure cannot leave it changed for later tests.
    mode_t old = umask(022);
    EXPECT_TRUE(gm_write_input(path.c_str(), "x"));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InputFile, DoesNotFollowAPlantedLink) {
    std::string victim = tmp.dir() + "victim";
    ASSERT_TRUE(gm_test::writeFile(victim, "keep me"));
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(gm_write_input(path.c_str(), "overwritten"));
    EXPECT_EQ(gm_test::readFile(victim), "keep me");
    std::string dangling = tmp.dir() + "pktref2.log";
    // A link to nothing is a case of its own: an ordinary creating open would follow it and make
    // the target file.
    ASSERT_EQ(symlink((tmp.dir() + "created-through-link").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(gm_write_input(dangling.c_str(), "x"));
    EXPECT_FALSE(gm_test::exists(tmp.dir() + "created-through-link"));
}

TEST_F(InputFile, RefusesFifoAndDirectoryWithoutBlocking) {
    // Nobody reads this FIFO, so an ordinary open for writing would wait forever and the test
    // would hang instead of failing.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(gm_write_input(path.c_str(), "x"));
    std::string dir = tmp.dir() + "pktref3.log";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_FALSE(gm_write_input(dir.c_str(), "x"));
    EXPECT_FALSE(gm_write_input((tmp.dir() + "missing/pktref4.log").c_str(), "x"));
}

TEST(RemoveCache, RemovesAFifoWithoutBlocking) {
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "epoch2.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The flag goes in as well as out. Here it starts as false and the call sets it on finding
    // something at the name.
    bool seen = false;
    gm_remove_cache(path.c_str(), &seen, gm_trace{nullptr, 0});
    EXPECT_TRUE(seen);
    EXPECT_FALSE(gm_test::exists(path));
}

// Whatever stands at the name is removed without being opened or followed. inotify shows any
// open of the FIFO, through the link or directly: a FIFO opened for reading releases a writer
// waiting on it, and a device or a FUSE file behind a link could hang the provider.
struct PlantCase {
    const char* name;
    bool link;  // a link at the name to a FIFO elsewhere, else the FIFO itself
};

class RemovePlanted : public ::testing::TestWithParam<PlantCase> {};

TEST_P(RemovePlanted, NothingIsOpenedAndTheNameGoes) {
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "epoch5.log";
    // The watch below is placed on the FIFO itself, so an open is noticed whichever name was used
    // to reach it.
    std::string fifo = GetParam().link ? tmp.dir() + "fifo" : path;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (GetParam().link) {
        ASSERT_EQ(symlink(fifo.c_str(), path.c_str()), 0);
    }
    // Non-blocking, because no event is the expected outcome: read then returns -1 at once and the
    // loop below is skipped.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_ACCESS), 0);
    bool seen = false;
    gm_remove_cache(path.c_str(), &seen, gm_trace{nullptr, 0});
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(struct inotify_event) char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    close(watch);
    bool opened = false;
    for (ssize_t at = 0; n > 0 && at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(events + at);
        opened = opened || (e->mask & (IN_OPEN | IN_ACCESS)) != 0;
        // Events vary in size: len bytes of name follow the fixed part, and both have to be
        // skipped to reach the next one.
        at += (ssize_t)(sizeof *e + e->len);
    }
    EXPECT_FALSE(opened) << "the FIFO was opened";
    EXPECT_TRUE(seen);
    EXPECT_FALSE(gm_test::exists(path)) << "the name is removed";
    if (GetParam().link) {
        // Removal applies to the link alone.
        EXPECT_TRUE(gm_test::exists(fifo)) << "what the link points to stays";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemovePlanted,
                         ::testing::Values(PlantCase{"LinkToFifo", true}, PlantCase{"Fifo", false}),
                         [](const ::testing::TestParamInfo<PlantCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(RemoveCache, DanglingLinkIsRemoved) {
    gm_test::TempDir tmp;
    std::string path = tmp.dir() + "epoch6.log";
    // A check that followed the link would find nothing and leave it in place. The flag and the
    // exists check below show that the link itself is what counts.
    ASSERT_EQ(symlink((tmp.dir() + "nowhere").c_str(), path.c_str()), 0);
    bool seen = false;
    gm_remove_cache(path.c_str(), &seen, gm_trace{nullptr, 0});
    EXPECT_TRUE(seen);
    EXPECT_FALSE(gm_test::exists(path));
    EXPECT_FALSE(gm_test::exists(tmp.dir() + "nowhere"));
}

TEST(RemoveCache, DirectoryStaysAndIsTraced) {
    gm_test::TempDir tmp;
    gm_test::TraceCapture capture("error");
    static const TRC1_Unit unit = {"t", "", "", "1.0", "pxv"};
    static TRC1_Func block = {&unit, "ov_client::main", 1, 0, 0};
    std::string path = tmp.dir() + "epoch7.log";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    bool seen = false;
    gm_remove_cache(path.c_str(), &seen, gm_trace{&block, TRC1_ERROR});
    struct stat st;
    // lstat describes the entry at the name itself, so this also shows that the directory was not
    // replaced by a link.
    EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(gm_test::countOf(capture.text(), "Cache " + path + " is a directory, not removed"), 1)
        << capture.text();
}

TEST(RemoveCache, RemovesWhatExistsAndTracesFailure) {
    gm_test::TempDir tmp;
    gm_test::TraceCapture capture("error");
    static const TRC1_Unit unit = {"t", "", "", "1.0", "pxv"};
    static TRC1_Func block = {&unit, "ov_client::main", 1, 0, 0};
    gm_trace trace = {&block, TRC1_ERROR};
    std::string path = tmp.dir() + "epoch1.log";
    ASSERT_TRUE(gm_test::writeFile(path, "left behind"));
    bool seen = false;
    gm_remove_cache(path.c_str(), &seen, trace);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(gm_test::exists(path));
    seen = false;
    gm_remove_cache(path.c_str(), &seen, trace);  // nothing there, nothing to do
    EXPECT_FALSE(seen);
    // With the flag already set, a missing file is worth a message, because someone saw it before.
    // With the flag false, as in the call above, the same situation is silent.
    seen = true;  // the reader opened it, but it is gone by now
    gm_remove_cache(path.c_str(), &seen, trace);
    gm_remove_cache("", &seen, trace);  // no name formed
    // Two matches would mean that the call with nothing there and a false flag had complained as
    // well.
    EXPECT_EQ(gm_test::countOf(capture.text(), "Could not remove cache " + path), 1)
        << capture.text();
}

// Whole cycles: a fake wrapper script in a temporary installation, answers to the test agent.
class Cycle : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directories have to exist before the script is written into one of them.
        ASSERT_TRUE(gm_test::makeDirs(cache) && gm_test::makeDirs(rec) &&
                    gm_test::makeDirs(tmp.path() + "/bin"));
        ASSERT_TRUE(gm_test::writeFile(script, gm_test::fakeScript(rec, cache + "/"), 0755));
        // The slash and the blank at the ends are needed, since both texts are used as plain
        // prefixes.
        settings = settingsFor(cache + "/", "'" + script + "' ");
        info = infoWith(kFam, "unknown", "p1,p2");
        ASSERT_TRUE(session.open());
    }

    // Sets what the fake script does on its next runs. It stays in force until it is replaced, so
    // a test can change it between two cycles.
    void action(const std::string& text) { ASSERT_TRUE(gm_test::writeFile(rec + "/action", text)); }
    void rows(const std::string& text) { ASSERT_TRUE(gm_test::writeFile(rec + "/rows", text)); }
    // Gives 0 as long as the script has not run.
    int calls() { return atoi(gm_test::readFile(rec + "/count").c_str()); }
    // Both numbers follow the script's notes: calls count from 1, arguments from 0, and argument 0
    // is the subcommand such as get_epoch.
    std::string arg(int call, int k) {
        return gm_test::readFile(rec + "/call" + std::to_string(call) + ".arg" + std::to_string(k));
    }

    // Runs one cycle for a new request and returns the agent's answer line.
    std::string run(const std::string& id, const std::string& group) {
        const cpRequest* r = session.collect(id, group);
        // A text that matches no expected answer makes the comparison in the test fail, instead of
        // a null pointer ending the whole program.
        if (r == nullptr) return "<no request>";
        gm_collect(r, &settings, &info);
        return session.answer();
    }

    bool cacheEmpty() {
        DIR* d = opendir(cache.c_str());
        int entries = 0;
        while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
        return entries == 0;
    }

    // The paths below are built from tmp, so it has to come first. The session is last and is
    // therefore destroyed first, while the temporary directory still exists.
    gm_test::TempDir tmp;
    std::string cache = tmp.path() + "/cache";
    std::string rec = tmp.path() + "/rec";
    std::string script = tmp.path() + "/bin/unix_wrap";
    gm_settings settings;
    gm_request_info info;
    gm_test::LibrarySession session;
};

// Two rows of nine values, which read back as epochRow("a") and epochRow("j").
const char kEpochRows[] = "a;b;c;d;e;f;g;h;i\nj;k;l;m;n;o;p;q;r\n";
const char kTwelve[] = "a;b;c;d;e;f;g;h;i;j;k;l\n";

// Nine one-letter values counting up from the given letter: "j" gives j to r.
Row epochRow(const char* first) {
    Row r;
    for (int i = 0; i < 9; ++i) r.push_back(std::string(1, static_cast<char>(first[0] + i)));
    return r;
}

// The twelve columns of kTwelve. Packet_References answers carry a thirteenth, passed as extra;
// empty text leaves it out.
Row twelve(const std::string& extra) {
    Row r;
    for (char c = 'a'; c <= 'l'; ++c) r.push_back(std::string(1, c));
    if (!extra.empty()) r.push_back(extra);
    return r;
}

// One script behaviour and the answer it must lead to. In the action $d is the record directory,
// where the tests put the rows to copy.
struct StatusCase {
    const char* name;
    const char* group;
    const char* action;  // shell text run by the fake script; $f is the cache file
    std::string answer;  // expected, for request id 9
    bool scriptRuns;
};

// The groups read the exit status differently. Epoch wants 0 and answers anything else with error
// 3. Epoch_All takes 1 as no data even if a file was written, and reads the file after any other
// status, a signal included. Packet_References answers a failure with error 4, and a deleted file
// with a no-data row. For the first two groups, a missing file where one should be read gives
// error 1.
std::vector<StatusCase> statusCases() {
    using gm_test::dataAnswer;
    using gm_test::errorAnswer;
    return {
        {"EpochSuccess", "Epoch", "cp \"$d/rows\" \"$f\"; exit 0",
         dataAnswer("9", "Epoch", {epochRow("a"), epochRow("j")}), true},
        {"EpochStatusOneLeavesFile", "Epoch", "cp \"$d/rows\" \"$f\"; exit 1",
         errorAnswer("9", "Epoch", 3), true},
        {"EpochStatusTwo", "Epoch", "cp \"$d/rows\" \"$f\"; exit 2", errorAnswer("9", "Epoch", 3),
         true},
        {"EpochNoCache", "Epoch", "exit 0", errorAnswer("9", "Epoch", 1), true},
        {"EpochKilledBySignal", "Epoch", "cp \"$d/rows\" \"$f\"; kill -KILL $$",
         errorAnswer("9", "Epoch", 3), true},
        {"EpochAllSuccess", "Epoch_All", "cp \"$d/rows12\" \"$f\"; exit 0",
         dataAnswer("9", "Epoch_All", {twelve("")}), true},
        {"EpochAllStatusOneIsNoData", "Epoch_All", "cp \"$d/rows12\" \"$f\"; exit 1",
         dataAnswer("9", "Epoch_All", {gm_test::noDataRow(12)}), true},
        {"EpochAllStatusTwoIsRead", "Epoch_All", "cp \"$d/rows12\" \"$f\"; exit 2",
         dataAnswer("9", "Epoch_All", {twelve("")}), true},
        {"EpochAllNoCache", "Epoch_All", "exit 0", errorAnswer("9", "Epoch_All", 1), true},
        {"EpochAllStatusTwoNoCache", "Epoch_All", "exit 2", errorAnswer("9", "Epoch_All", 1), true},
        {"EpochAllKilledBySignalIsRead", "Epoch_All", "cp \"$d/rows12\" \"$f\"; kill -KILL $$",
         dataAnswer("9", "Epoch_All", {twelve("")}), true},
        {"PktRefsSuccess", "Packet_References", "cp \"$d/rows12\" \"$f\"; exit 0",
         dataAnswer("9", "Packet_References", {twelve("1")}), true},
        {"PktRefsScriptDeletesFile", "Packet_References", "rm -f \"$f\"; exit 0",
         dataAnswer("9", "Packet_References", {gm_test::noDataRow(13)}), true},
        {"PktRefsInputLeftIsRead", "Packet_References", "exit 0",
         dataAnswer("9", "Packet_References", {}), true},
        {"PktRefsStatusOne", "Packet_References", "cp \"$d/rows12\" \"$f\"; exit 1",
         errorAnswer("9", "Packet_References", 4), true},
    };
}

// Cycle already derives from the gtest base class, so the parameter comes in through the interface
// and not through TestWithParam.
class CycleStatus : public Cycle, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CycleStatus, AnswersOnceAndRemovesTheCache) {
    const StatusCase& c = GetParam();
    rows(kEpochRows);
    ASSERT_TRUE(gm_test::writeFile(rec + "/rows12", kTwelve));
    action(c.action);
    EXPECT_EQ(run("9", c.group), c.answer);
    EXPECT_EQ(calls(), c.scriptRuns ? 1 : 0);
    EXPECT_TRUE(cacheEmpty()) << "the cache file is removed after every cycle";
    // A second answer would have to arrive within these 50 milliseconds to be noticed.
    EXPECT_FALSE(session.agent.nextLine(std::chrono::milliseconds(50)).has_value())
        << "exactly one answer";
}

INSTANTIATE_TEST_SUITE_P(Groups, CycleStatus, ::testing::ValuesIn(statusCases()),
                         [](const ::testing::TestParamInfo<StatusCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(Cycle, PacketReferencesInputIsTheConcatValue) {
    // The value itself has the form of a row, so when the script leaves the file alone it comes
    // back as one data row. The fixture's usual "p1,p2" gives no rows.
    info = infoWith(kFam, "unknown", "a;b;c;d;e;f;g;h;i;j;k;l");
    action("exit 0");  // leaves the file as the provider wrote it
    EXPECT_EQ(run("4", "Packet_References"),
              gm_test::dataAnswer("4", "Packet_References", {twelve("1")}));
    EXPECT_EQ(gm_test::readFile(rec + "/call1.input"), "a;b;c;d;e;f;g;h;i;j;k;l");
    EXPECT_EQ(arg(1, 0), "list_one_pkt");
    EXPECT_EQ(arg(1, 1), "4");
    // The subcommand and the id. The CONCAT value is not passed as an argument.
    EXPECT_EQ(gm_test::readFile(rec + "/call1.argc"), "2\n");
}

TEST_F(Cycle, HostileValuesReachTheScriptUnchanged) {
    cpci_test::ScopedEnv cwd;
    ASSERT_TRUE(cwd.changeDirectory(tmp.path()));  // an injected "touch pwned" would land here
    // Quotes, a semicolon, both forms of command substitution and a newline each mean something to
    // a shell. The command must pass them as plain text inside one argument.
    const std::string id = "1 ';touch pwned;' $(touch pwned) `touch pwned` \"q\"\nz";
    const std::string fam = "f'$(touch pwned)'\n;touch pwned; `touch pwned` \"x\"";
    // The trailing backslash tests the closing quote, which it would disable in other kinds of
    // quoting. $HOME must arrive without being expanded.
    const std::string rep = "r' ; touch pwned ; '$HOME\\";
    // Below 32 characters the cycle would stop with error 6 before running anything. Above 50 the
    // value would not fit its field, and the comparison with the script's argument would fail for
    // the wrong reason.
    ASSERT_GE(fam.size(), 32u);
    ASSERT_LE(fam.size(), 50u);
    info = infoWith(fam, rep, "x");
    rows(kEpochRows);
    action("cp \"$d/rows\" \"$f\"; exit 0");
    const cpRequest* r = session.collect(gm_test::xmlEscape(id), "Epoch");
    ASSERT_NE(r, nullptr);
    // Makes sure that the id survived the XML escaping and parsing, so that a difference seen
    // later comes from the command line.
    ASSERT_EQ(std::string(r->requestID), id);
    gm_collect(r, &settings, &info);
    EXPECT_EQ(session.answer(), gm_test::dataAnswer(id, "Epoch", {epochRow("a"), epochRow("j")}));
    cwd.restore();
    // The subcommand, the id and the two uuid values. A value split by the shell would raise this
    // number.
    EXPECT_EQ(gm_test::readFile(rec + "/call1.argc"), "4\n");
    EXPECT_EQ(arg(1, 0), "get_one_epoch");
    EXPECT_EQ(arg(1, 1), id);
    EXPECT_EQ(arg(1, 2), fam);
    EXPECT_EQ(arg(1, 3), rep);
    EXPECT_FALSE(gm_test::exists(tmp.path() + "/pwned")) << "something besides the script ran";
    EXPECT_TRUE(cacheEmpty());
}

TEST_F(Cycle, InvalidInputRunsNothing) {
    // Both values are unusable for their group and give error 6. Epoch_All does not look at them,
    // so its error 5 comes from the slash in the id.
    info = infoWith("0", "unknown", "");
    EXPECT_EQ(run("1", "Epoch"), gm_test::errorAnswer("1", "Epoch", 6));
    EXPECT_EQ(run("2", "Packet_References"), gm_test::errorAnswer("2", "Packet_References", 6));
    EXPECT_EQ(run("a/b", "Epoch_All"), gm_test::errorAnswer("a/b", "Epoch_All", 5));
    EXPECT_EQ(calls(), 0);
    EXPECT_TRUE(cacheEmpty());
}

// A link planted at the name goes before the run, unfollowed; the input is then written into a
// file of the provider's own.
TEST_F(Cycle, PlantedLinkIsRemovedNotFollowed) {
    std::string victim = tmp.path() + "/victim";
    ASSERT_TRUE(gm_test::writeFile(victim, "keep me"));
    // The link has to carry exactly the name that the cycle forms from request id 3, otherwise it
    // would not be met at all.
    ASSERT_EQ(symlink(victim.c_str(), (cache + "/pktref3.log").c_str()), 0);
    gm_test::TraceCapture capture("error");
    static const TRC1_Unit unit = {"t", "", "", "1.0", "pxv"};
    static TRC1_Func block = {&unit, "ov_client::main", 1, 0, 0};
    settings.trace = gm_trace{&block, TRC1_ERROR};
    action("exit 0");
    // The input "p1,p2" is read back and holds no complete row, so the answer is data without
    // rows.
    EXPECT_EQ(run("3", "Packet_References"), gm_test::dataAnswer("3", "Packet_References", {}));
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(gm_test::readFile(rec + "/call1.input"), "p1,p2");
    EXPECT_EQ(gm_test::readFile(victim), "keep me");
    EXPECT_EQ(gm_test::countOf(capture.text(), "Removed stale cache " + cache + "/pktref3.log"), 1)
        << capture.text();
    EXPECT_TRUE(cacheEmpty());
}

// What an earlier run left at the name (here rows a stopped run's script wrote, or a link to
// them) is removed before the script runs: the script finds no file, and a script that writes
// none is answered as one that wrote none.
struct StaleCase {
    const char* name;
    const char* group;
    const char* file;
    bool link;
    const char* action;
    std::string answer;  // for request id 9
    const char* input;   // what the script found at the name; null: nothing
};

// The script writes nothing in these cases. Had the stale rows been left, the Epoch_All ones would
// be answered as real data, since that group reads its file after status 2 as well as after 0.
// Error 1 shows that nothing was there to read.
std::vector<StaleCase> staleCases() {
    using gm_test::dataAnswer;
    using gm_test::errorAnswer;
    return {
        {"EpochAllStatusTwo", "Epoch_All", "epoch9.log", false, "exit 2",
         errorAnswer("9", "Epoch_All", 1), nullptr},
        {"EpochAllLink", "Epoch_All", "epoch9.log", true, "exit 0",
         errorAnswer("9", "Epoch_All", 1), nullptr},
        {"Epoch", "Epoch", "epochdp9.log", false, "exit 0", errorAnswer("9", "Epoch", 1), nullptr},
        {"PacketReferencesGetsTheInputAlone", "Packet_References", "pktref9.log", false, "exit 0",
         dataAnswer("9", "Packet_References", {}), "p1,p2"},
    };
}

class StaleCache : public Cycle, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleCache, IsRemovedBeforeTheRun) {
    const StaleCase& c = GetParam();
    gm_test::TraceCapture capture("error");
    static const TRC1_Unit unit = {"t", "", "", "1.0", "pxv"};
    static TRC1_Func block = {&unit, "ov_client::main", 1, 0, 0};
    settings.trace = gm_trace{&block, TRC1_ERROR};
    std::string stale = cache + "/" + c.file;
    // Kept outside the cache directory, so that removing the link and touching what it points to
    // can be told apart at the end.
    std::string rows12 = rec + "/rows12";
    ASSERT_TRUE(gm_test::writeFile(rows12, kTwelve));
    if (c.link) {
        ASSERT_EQ(symlink(rows12.c_str(), stale.c_str()), 0);
    } else {
        ASSERT_TRUE(gm_test::writeFile(stale, kTwelve));
    }
    action(c.action);
    EXPECT_EQ(run("9", c.group), c.answer);
    EXPECT_EQ(calls(), 1);
    // The fake script saves a copy of the cache file it finds, so a missing copy means that the
    // name was free when the script started.
    if (c.input == nullptr) {
        EXPECT_FALSE(gm_test::exists(rec + "/call1.input")) << "the script found a stale file";
    } else {
        EXPECT_EQ(gm_test::readFile(rec + "/call1.input"), c.input);
    }
    EXPECT_EQ(gm_test::countOf(capture.text(), "Removed stale cache " + stale), 1)
        << capture.text();
    // The link's target must come through unchanged.
    EXPECT_EQ(gm_test::readFile(rows12), kTwelve);
    EXPECT_TRUE(cacheEmpty());
}

INSTANTIATE_TEST_SUITE_P(Groups, StaleCache, ::testing::ValuesIn(staleCases()),
                         [](const ::testing::TestParamInfo<StaleCase>& p) {
                             return std::string(p.param.name);
                         });

// A directory at the name is never read and never removed; the script still runs.
TEST_F(Cycle, DirectoryAtTheNameStays) {
    ASSERT_EQ(mkdir((cache + "/epoch4.log").c_str(), 0755), 0);
    action("exit 0");
    // To the reader a directory is the same as no cache file, hence error 1.
    EXPECT_EQ(run("4", "Epoch_All"), gm_test::errorAnswer("4", "Epoch_All", 1));
    EXPECT_EQ(calls(), 1);
    EXPECT_TRUE(gm_test::exists(cache + "/epoch4.log"));
}

TEST_F(Cycle, PacketReferencesWithoutCacheDirectory) {
    // The input cannot be written into a directory that does not exist, so the cycle ends with
    // error 4 before the script is started.
    snprintf(settings.cache_home, sizeof settings.cache_home, "%s/nowhere/", tmp.path().c_str());
    EXPECT_EQ(run("3", "Packet_References"), gm_test::errorAnswer("3", "Packet_References", 4));
    EXPECT_EQ(calls(), 0);
}

TEST_F(Cycle, MissingScriptFollowsTheStatusTable) {
    // The shell reports a missing command with a nonzero status that is not 1. Epoch answers it
    // with 3 and Packet_References with 4, while Epoch_All goes on to read a file that nobody
    // wrote and ends with 1.
    ASSERT_EQ(unlink(script.c_str()), 0);
    EXPECT_EQ(run("1", "Epoch"), gm_test::errorAnswer("1", "Epoch", 3));
    EXPECT_EQ(run("2", "Epoch_All"), gm_test::errorAnswer("2", "Epoch_All", 1));
    EXPECT_EQ(run("3", "Packet_References"), gm_test::errorAnswer("3", "Packet_References", 4));
    EXPECT_TRUE(cacheEmpty()) << "the Packet_References input is removed too";
}

TEST_F(Cycle, UnknownHandleIsAnsweredWithFive) {
    const cpRequest* r = session.collect("5", "Epoch");
    ASSERT_NE(r, nullptr);
    // Only the handle differs in this copy. The id is shared with the original, so the answer can
    // still be matched to the waiting request and names its registered group.
    cpRequest copy = *r;
    copy.handle = "myh9";
    EXPECT_EQ(gm_collect(&copy, &settings, &info), 5);
    EXPECT_EQ(session.answer(), gm_test::errorAnswer("5", "Epoch", 5));
    EXPECT_EQ(calls(), 0);
}

// With a limit the cycle goes on as for any other status once the script is stopped.
struct TimeoutCase {
    const char* group;
    std::string answer;
};

class CycleTimeout : public Cycle, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(CycleTimeout, StoppedScriptCountsAsAnyOtherStatus) {
    // In seconds. The fixture leaves 0 here, so the other cycles run without a limit.
    settings.script_timeout = 1;
    ASSERT_TRUE(gm_test::writeFile(rec + "/rows12", kTwelve));
    // The rows are complete before the script sleeps, so stopping it leaves a readable file.
    // Epoch_All answers with that file, while the other two groups discard it because of the
    // status.
    action("cp \"$d/rows12\" \"$f\"; sleep 300; exit 0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("9", GetParam().group), GetParam().answer);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the script was given its full second and was not stopped early.
    EXPECT_GE(took, std::chrono::seconds(1));
    // Left alone, the script sleeps 300 s: half of that shows it was stopped, on any machine.
    EXPECT_LT(took, std::chrono::seconds(150));
    EXPECT_TRUE(cacheEmpty());
    // The limit is still set for this second cycle. A script that ends in time keeps its own
    // status, here the 1 that means no data.
    action("exit 1");
    EXPECT_EQ(run("10", "Epoch_All"),
              gm_test::dataAnswer("10", "Epoch_All", {gm_test::noDataRow(12)}))
        << "the next request is served normally";
}

INSTANTIATE_TEST_SUITE_P(
    Groups, CycleTimeout,
    ::testing::Values(TimeoutCase{"Epoch", gm_test::errorAnswer("9", "Epoch", 3)},
                      TimeoutCase{"Epoch_All", gm_test::dataAnswer("9", "Epoch_All", {twelve("")})},
                      TimeoutCase{"Packet_References",
                                  gm_test::errorAnswer("9", "Packet_References", 4)}),
    [](const ::testing::TestParamInfo<TimeoutCase>& p) { return std::string(p.param.group); });

}  // namespace
