// The status file's first line: written in ISO 8601 (UTC), read back in that form and in the
// epoch-seconds form of earlier versions.
#include "health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cpci_exec {
namespace {

TEST(StatusHeadLine, WrittenInIsoTimeAndReadBack) {
    EXPECT_EQ(statusHeadLine(4242, 1799020295), "cpci-exec pid 4242, written 2027-01-03T23:51:35Z");
    for (int64_t wall :
         {int64_t(1), int64_t(951782400), int64_t(1799020295), int64_t(4102444799)}) {
        long pid = 0;
        int64_t read = 0;
        ASSERT_TRUE(readStatusHeadLine(statusHeadLine(77, wall) + "\nsource ...\n", &pid, &read))
            << wall;
        EXPECT_EQ(pid, 77);
        EXPECT_EQ(read, wall);
    }
}

TEST(StatusHeadLine, EarlierFormAndOtherTexts) {
    long pid = 0;
    int64_t wall = 0;
    ASSERT_TRUE(readStatusHeadLine("cpci-exec pid 12, written 1799020295\nsource\n", &pid, &wall));
    EXPECT_EQ(pid, 12);
    EXPECT_EQ(wall, 1799020295);
    const std::vector<std::string> bad = {
        "",
        "cpci-exec pid 12\n",
        "cpci-exec pid 12, written 2027-01-03T23:51:35\n",  // no zone
        "cpci-exec pid 12, written 2027-01-03 23:51:35Z\n",
        "cpci-exec pid 12, written 1799020295x\n",
        "other pid 12, written 2027-01-03T23:51:35Z\n",
    };
    for (const std::string& text : bad) EXPECT_FALSE(readStatusHeadLine(text, &pid, &wall)) << text;
}

}  // namespace
}  // namespace cpci_exec
