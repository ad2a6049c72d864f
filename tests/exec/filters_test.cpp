// Filter items as a command sees them: one form of each name, the first item of a name kept,
// the bound of the environment, and a command built from many items.
#include "filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace cpci_exec {
namespace {

TEST(Filters, NamesHaveOneForm) {
    EXPECT_EQ(commandFilterName("host"), "HOST");
    EXPECT_EQ(commandFilterName("Host"), "HOST");
    EXPECT_EQ(commandFilterName("a-b.c d"), "A_B_C_D");
    EXPECT_EQ(commandFilterName(""), "");
}

TEST(Filters, TheFirstItemOfANameIsKept) {
    FilterSet f = prepareFilter({{"b", "1"}, {"a-b", "2"}, {"B", "3"}, {"A_B", "4"}}, 1 << 20);
    EXPECT_EQ(f.items, (FilterItems{{"A_B", "2"}, {"B", "1"}}));
    EXPECT_EQ(f.dropped, (std::vector<std::string>{"B", "A_B"}));
    EXPECT_TRUE(f.refused.empty());
    EXPECT_EQ(f.key, prepareFilter({{"A_B", "2"}, {"b", "1"}}, 1 << 20).key);
}

TEST(Filters, ItemsThatCannotFitAnEnvironmentAreRefused) {
    EXPECT_TRUE(prepareFilter({{"v", std::string(1000, 'x')}}, 2000).refused.empty());
    EXPECT_NE(prepareFilter({{"v", std::string(1000, 'x')}, {"w", std::string(1000, 'x')}}, 2000)
                  .refused.find("more than the 2000"),
              std::string::npos);
    EXPECT_NE(prepareFilter({{"v", std::string(kMaxFilterVariable, 'x')}}, SIZE_MAX)
                  .refused.find("filter item v is"),
              std::string::npos);
    EXPECT_GT(filterEnvironmentRoom(), 0u);
}

// Many items: each reaches the command once, as a variable and through its placeholder, and
// an item replaces a variable of `env` with its name.
TEST(Filters, ACommandWithManyItems) {
    TableDef def;
    def.command.env = {{"CPCI_FILTER_I7", "from env"}, {"LANG", "C"}};
    ArgTemplate arg;
    std::string error;
    size_t offset = 0;
    ASSERT_TRUE(parseTemplate("{i39999}", &arg, &error, &offset));
    def.command.args = {arg};
    FilterItems items;
    for (int i = 0; i < 40000; ++i) items.emplace_back("i" + std::to_string(i), std::to_string(i));
    FilterSet f = prepareFilter(items, SIZE_MAX);
    procutil::Invocation inv;
    std::string why;
    ASSERT_TRUE(buildTableCommand(def, f.items, &inv, &why)) << why;
    EXPECT_EQ(inv.argv, (std::vector<std::string>{"39999"}));
    size_t filters = 0;
    for (const std::string& e : inv.env) filters += e.compare(0, 12, "CPCI_FILTER_") == 0;
    EXPECT_EQ(filters, 40000u);
    EXPECT_NE(std::find(inv.env.begin(), inv.env.end(), "CPCI_FILTER_I7=7"), inv.env.end());
    EXPECT_EQ(std::find(inv.env.begin(), inv.env.end(), "CPCI_FILTER_I7=from env"), inv.env.end());
    EXPECT_NE(std::find(inv.env.begin(), inv.env.end(), "LANG=C"), inv.env.end());
}

}  // namespace
}  // namespace cpci_exec
