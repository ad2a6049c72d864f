// cp_ErrorText: every result code of the interface has its own text; any other number gets a
// text that names it, and threads asking at the same time each get their own.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpci.h"

namespace {

TEST(ErrorText, EveryResultCodeHasItsOwnText) {
    const int codes[] = {CP_OK,        CP_ERR_NO_PORT,  CP_ERR_CONNECT,    CP_ERR_STATE,
                         CP_ERR_WRITE, CP_ERR_NO_GROUP, CP_ERR_NO_REQUEST, CP_ERR_NO_MEMORY,
                         CP_TIMEOUT,   CP_ERR_NO_KEY};
    std::set<std::string> seen;
    for (int code : codes) {
        SCOPED_TRACE(code);
        const char* text = cp_ErrorText(code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::string(text).size(), 5u);
        EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << text;
        EXPECT_EQ(cp_ErrorText(code), text) << "a known code's text is static";
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), sizeof codes / sizeof codes[0]);
    EXPECT_STREQ(cp_ErrorText(CP_ERR_NO_PORT),
                 "no agent port: CP_PORT is not set and no port was given");
}

TEST(ErrorText, UnknownCodesNameTheNumber) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-3, "unknown result code -3"},  // never used by the interface
        {-6, "unknown result code -6"},
        {-13, "unknown result code -13"},  // below the lowest code
        {1, "unknown result code 1"},      // a request number, not a result code
        {INT_MIN, "unknown result code -2147483648"},
        {INT_MAX, "unknown result code 2147483647"},
    };
    for (const auto& c : cases) EXPECT_STREQ(cp_ErrorText(c.code), c.text);
}

TEST(ErrorText, ThreadsGetTheirOwnTextForUnknownCodes) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            int code = 1000 + t;
            std::string expected = "unknown result code " + std::to_string(code);
            for (int i = 0; i < 20000; i++) {
                if (expected != cp_ErrorText(code)) wrong[t]++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
