// Start-up's wrapper search and the request loop's filter values, in-process.
#include "gm_client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gm_cycle.h"
#include "gm_script.h"
#include "gm_test_session.h"
#include "support/ScopedEnv.h"

namespace {

// Tests two separate pieces: gm_update_request_info, which turns the items of a CP_REQUESTSTARTED
// record into filter values, and gm_locate_wrapper, which looks for unix_wrap under a home and
// leaves its quoted path in the settings. The RequestInfo cases come from a table and reach the
// code through Started records. The Wrapper cases build small installations in a temporary
// directory, and some go on to run the script that was found. Messages are checked by capturing
// the error trace, which errorTrace ties to the unit and block declared here.
const TRC1_Unit kUnit = {"gm_client_test", "", "", "1.0", "pxv"};
TRC1_Func mainBlock = {&kUnit, "ov_client::main", 1, 0, 0};

// The result points to mainBlock, which exists for the whole program, so it can be kept in the
// settings.
gm_trace errorTrace() {
    return gm_trace{&mainBlock, TRC1_ERROR};
}

// A CP_REQUESTSTARTED record built by hand, owning its items.
class Started {
  public:
    // nodes_ takes its size from items_, not from the parameter, which is empty after the move.
    // This works because items_ is declared first and so initialized first.
    Started(const char* handle, std::vector<std::pair<std::string, std::string>> items)
        : items_(std::move(items)), nodes_(items_.size()) {
        memset(&request_, 0, sizeof request_);
        request_.type = CP_REQUESTSTARTED;
        request_.handle = handle;
        for (size_t i = 0; i < items_.size(); ++i) {
            // The nodes point into the strings of items_ and at each other, so neither vector may
            // change size after this. The last node has a null link, which ends the list.
            nodes_[i] = cpRequestInfo{&items_[i].first[0], &items_[i].second[0], nullptr, nullptr,
                                      i + 1 < items_.size() ? &nodes_[i + 1] : nullptr};
        }
        request_.requestInfo = nodes_.empty() ? nullptr : &nodes_[0];
    }
    // The record and its strings live inside this object, so the pointer is good only as long as
    // the object is.
    const cpRequest* get() const { return &request_; }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::vector<cpRequestInfo> nodes_;
    cpRequest request_;
};

// One notice and the state expected after it. fam, rep and concat are the resulting values, not
// inputs.
struct InfoCase {
    const char* name;
    const char* handle;
    std::vector<std::pair<std::string, std::string>> items;
    std::string fam, rep, concat;
    const char* complaint;  // the error trace expected, or ""
};

// Both texts exceed their field, 60 characters against 50 and 1100 against 1023, so a missing cut
// would show.
const std::string k60(60, 'F');
const std::string k1100(1100, 'C');

// The handle decides which items count. myh1 takes FAMUUID and REPUUID but complains when FAMUUID
// is absent, even if REPUUID came. myh2 takes neither and does not complain. myh3 takes CONCAT
// alone, and an empty CONCAT still counts as received.
std::vector<InfoCase> infoCases() {
    return {
        {"EpochWithOnlyRepuuid",
         "myh1",
         {{"REPUUID", "r1"}},
         "0",
         "r1",
         "unknown",
         "Received NO data for Epoch!"},
        {"EpochWithBoth",
         "myh1",
         {{"FAMUUID", "f1"}, {"REPUUID", "r1"}},
         "f1",
         "r1",
         "unknown",
         ""},
        {"EpochAllResetsEverything",
         "myh2",
         {{"FAMUUID", "f1"}, {"CONCAT", "c"}},
         "0",
         "unknown",
         "unknown",
         ""},
        {"FamuuidCutTo50", "myh1", {{"FAMUUID", k60}}, k60.substr(0, 50), "unknown", "unknown", ""},
        {"RepuuidCutTo50",
         "myh1",
         {{"FAMUUID", "f"}, {"REPUUID", k60}},
         "f",
         k60.substr(0, 50),
         "unknown",
         ""},
        {"ConcatCutTo1023", "myh3", {{"CONCAT", k1100}}, "0", "unknown", k1100.substr(0, 1023), ""},
        {"LaterItemWins",
         "myh3",
         {{"CONCAT", "first"}, {"CONCAT", "second"}},
         "0",
         "unknown",
         "second",
         ""},
        {"EmptyConcatCounts", "myh3", {{"CONCAT", ""}}, "0", "unknown", "", ""},
        {"OtherGroupsItemsIgnored",
         "myh3",
         {{"FAMUUID", "f1"}},
         "0",
         "unknown",
         "unknown",
         "Received NO data for Packet_References!"},
        {"NamesAreCaseSensitive",
         "myh1",
         {{"famuuid", "f1"}},
         "0",
         "unknown",
         "unknown",
         "Received NO data for Epoch!"},
    };
}

class RequestInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(RequestInfo, ResetThenTakeItems) {
    const InfoCase& c = GetParam();
    gm_request_info info;
    // The old values make the reset visible: where a case expects "0" or "unknown", that text can
    // only have been put there by the call under test.
    strcpy(info.famuuid, "old-fam");
    strcpy(info.repuuid, "old-rep");
    strcpy(info.concat, "old-concat");
    Started started(c.handle, c.items);
    gm_test::TraceCapture capture("error");
    gm_update_request_info(started.get(), &info, errorTrace());
    EXPECT_EQ(std::string(info.famuuid), c.fam);
    EXPECT_EQ(std::string(info.repuuid), c.rep);
    EXPECT_EQ(std::string(info.concat), c.concat);
    std::string text = capture.text();
    // Counting the common part of the message also catches a complaint about the wrong group,
    // which the exact text below would miss.
    EXPECT_EQ(gm_test::countOf(text, "Received NO data"), c.complaint[0] == '\0' ? 0 : 1) << text;
    if (c.complaint[0] != '\0') {
        EXPECT_EQ(gm_test::countOf(text, c.complaint), 1) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Items, RequestInfo, ::testing::ValuesIn(infoCases()),
                         [](const ::testing::TestParamInfo<InfoCase>& p) {
                             // gtest builds the test name from this, so case names must be unique
                             // and keep to letters, digits and underscores.
                             return std::string(p.param.name);
                         });

TEST(RequestInfoStart, ValuesBeforeAnyNotice) {
    gm_request_info info;
    gm_reset_request_info(&info);
    EXPECT_STREQ(info.famuuid, "0");
    EXPECT_STREQ(info.repuuid, "unknown");
    EXPECT_STREQ(info.concat, "unknown");
}

// The wrapper search, in a temporary installation home.
class Wrapper : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&settings, 0, sizeof settings);
        settings.trace = errorTrace();
    }
    // The installed script prints its arguments with a bar after each, so argument boundaries can
    // be seen: get_epoch 'a b' prints "get_epoch|a b|", while a lost quote would give
    // "get_epoch|a|b|".
    bool install(const std::string& home, const char* platform) {
        std::string dir = home + "/" + platform + "/zq/bin";
        return gm_test::makeDirs(dir) &&
               gm_test::writeFile(dir + "/unix_wrap", "#!/bin/sh\nprintf '%s|' \"$@\"\n", 0755);
    }

    gm_test::TempDir tmp;
    gm_settings settings;
};

TEST_F(Wrapper, FirstPlatformWins) {
    // With both platforms installed, the order of the search alone decides the result.
    ASSERT_TRUE(install(tmp.path(), "pf4471") && install(tmp.path(), "pf9932"));
    EXPECT_TRUE(gm_locate_wrapper(tmp.path().c_str(), &settings));
    EXPECT_EQ(std::string(settings.script_home), "'" + tmp.path() + "/pf4471/zq/bin/unix_wrap' ");
}

TEST_F(Wrapper, SecondPlatformAlone) {
    ASSERT_TRUE(install(tmp.path(), "pf9932"));
    gm_test::TraceCapture capture("error");
    EXPECT_TRUE(gm_locate_wrapper(tmp.path().c_str(), &settings));
    std::string expected = "'" + tmp.path() + "/pf9932/zq/bin/unix_wrap' ";
    EXPECT_EQ(std::string(settings.script_home), expected);
    EXPECT_EQ(gm_test::countOf(capture.text(), "script_home is: " + expected), 1);
}

TEST_F(Wrapper, NeitherPlatform) {
    gm_test::TraceCapture capture("error");
    EXPECT_FALSE(gm_locate_wrapper(tmp.path().c_str(), &settings));
    EXPECT_EQ(gm_test::countOf(capture.text(), "Cannot find unix_wrap script"), 1);
}

// A home with blanks and shell characters still names only the script.
TEST_F(Wrapper, HomeWithShellCharactersIsQuoted) {
    std::string home = tmp.path() + "/my home's $(touch pwned) ;x";
    ASSERT_TRUE(install(home, "pf4471"));
    ASSERT_TRUE(gm_locate_wrapper(home.c_str(), &settings));
    // script_home ends with a blank, so the arguments can be appended directly.
    std::string command = std::string(settings.script_home) + "get_epoch 'a b'";
    std::string out = tmp.path() + "/out";
    command += " > '" + out + "'";
    cpci_test::ScopedEnv cwd;
    // If the shell did expand the text in the home's name, touch would create its file in the
    // current directory. Moving there first makes the exists check below meaningful.
    ASSERT_TRUE(cwd.changeDirectory(tmp.path()));
    EXPECT_EQ(gm_run_script(command.c_str(), 0, gm_trace{nullptr, 0}, nullptr), 0);
    EXPECT_EQ(gm_test::readFile(out), "get_epoch|a b|");
    EXPECT_FALSE(gm_test::exists(tmp.path() + "/pwned"));
}

// A home so long that "<home>/pf4471/zq/bin/unix_wrap" has `pathLength` characters.
std::string homeFor(const std::string& base, size_t pathLength) {
    std::string home = base;
    // The part after the home has 24 characters, so a path of 1021 needs a home of 997. From a
    // base of 20 the loop adds four pieces of 201 and reaches 824, and the last component gets 172
    // letters. Components stay within 200 characters because file systems limit the length of a
    // single name.
    size_t target = pathLength - strlen("/pf4471/zq/bin/unix_wrap");
    while (home.size() + 201 < target) home += "/" + std::string(200, 'h');
    home += "/" + std::string(target - home.size() - 1, 'h');
    return home;
}

// The limit counts the wrapper path and the blank as they are: a path of 1021 characters is the
// longest that fits, quotes or not, and the longest the command line can carry.
TEST_F(Wrapper, ScriptHomeLimitCountsThePathUnquoted) {
    std::string fits = homeFor(tmp.path() + "/a", 1021);
    ASSERT_TRUE(install(fits, "pf4471"));
    gm_test::TraceCapture capture("error");
    EXPECT_TRUE(gm_locate_wrapper(fits.c_str(), &settings));
    std::string expected = "'" + fits + "/pf4471/zq/bin/unix_wrap' ";
    EXPECT_EQ(std::string(settings.script_home), expected);
    // Two characters are added by quoting: the opening and the closing quote.
    EXPECT_EQ(settings.script_quoting, 2u);
    EXPECT_EQ(gm_test::countOf(capture.text(), "script_home is: " + expected), 1);
    EXPECT_EQ(gm_test::countOf(capture.text(), "sprintf failed"), 0);

    std::string over = homeFor(tmp.path() + "/b", 1022);
    // The script is really there, so the failure below comes from the length and not from a
    // missing file.
    ASSERT_TRUE(install(over, "pf4471"));
    EXPECT_FALSE(gm_locate_wrapper(over.c_str(), &settings));
    // The settings still held the path found above. A failure clears it instead of leaving the
    // earlier value.
    EXPECT_STREQ(settings.script_home, "");
    EXPECT_EQ(gm_test::countOf(capture.text(), "sprintf failed to create script_home"), 1);
}

// Quotes inside the path take four characters each once quoted; they still count as one.
TEST_F(Wrapper, QuotesInsideALongPathStillFit) {
    std::string base = tmp.path() + "/it's";
    std::string fits = homeFor(base, 1021);
    ASSERT_TRUE(install(fits, "pf4471"));
    EXPECT_TRUE(gm_locate_wrapper(fits.c_str(), &settings));
    // The outer quotes add two characters. The apostrophe in "it's" is written as four characters
    // instead of one, which adds three more.
    EXPECT_EQ(settings.script_quoting, 5u);
    // 1021 characters of path and one blank make 1022, plus the 5 from quoting.
    EXPECT_EQ(strlen(settings.script_home), 1022u + 5);
    std::string command = std::string(settings.script_home) + "get_epoch 'a b'";
    std::string out = tmp.path() + "/out";
    command += " > '" + out + "'";
    EXPECT_EQ(gm_run_script(command.c_str(), 0, gm_trace{nullptr, 0}, nullptr), 0);
    EXPECT_EQ(gm_test::readFile(out), "get_epoch|a b|");
}

TEST_F(Wrapper, CandidatesThatDoNotFitCountAsMissing) {
    std::string home(1010, 'h');  // neither candidate fits 1022 characters
    gm_test::TraceCapture capture("error");
    EXPECT_FALSE(gm_locate_wrapper(home.c_str(), &settings));
    // The last candidate was emptied because it did not fit, then quoted like any other. This
    // differs from the over-long script_home above, which leaves the text entirely empty.
    EXPECT_STREQ(settings.script_home, "'' ");
    EXPECT_EQ(gm_test::countOf(capture.text(), "Cannot find unix_wrap script"), 1);
}

}  // namespace
