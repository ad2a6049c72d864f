// Shared by the bridge's serving-side tests: small builders for collections, and promtool.
#ifndef CPCI_TESTS_BRIDGE_WEB_TEST_UTIL_H_
#define CPCI_TESTS_BRIDGE_WEB_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace bridge_test {

// Leaves the type at the Column default, which is what the tests use for text. With label set, the
// column is one of the chosen labels, and the other text columns then stop being labels.
inline bridge::Column text(const std::string& name, bool label = false) {
    bridge::Column c;
    c.name = name;
    c.label = label;
    return c;
}

inline bridge::Column number(const std::string& name, const std::string& unit = "",
                             bool counter = false, const std::string& help = "") {
    bridge::Column c;
    c.name = name;
    c.type = bridge::ColumnType::Number;
    c.unit = unit;
    c.counter = counter;
    c.help = help;
    return c;
}

// Starts from number() and then replaces the type, so counter and help keep the defaults that
// number() gives them.
inline bridge::Column integer(const std::string& name, const std::string& unit = "") {
    bridge::Column c = number(name, unit);
    c.type = bridge::ColumnType::Integer;
    return c;
}

// A row from literals; "\x01" stands for a value the provider did not send.
inline bridge::Row row(std::initializer_list<const char*> values) {
    bridge::Row r;
    for (const char* v : values) {
        // The pointer is wrapped in a std::string so that the contents are compared and not two
        // addresses.
        if (std::string(v) == "\x01") {
            r.push_back(std::nullopt);
        } else {
            r.push_back(std::string(v));
        }
    }
    return r;
}

// Success and served both start as true; a test for a failed or withheld collection clears them
// afterwards.
inline bridge::Collection collection(const std::string& provider, const std::string& group,
                                     std::vector<bridge::Column> columns,
                                     std::vector<bridge::Row> rows) {
    bridge::Collection c;
    c.provider = provider;
    c.group = group;
    c.name = provider + "-" + group;
    c.schema.group = group;
    c.schema.columns = std::move(columns);
    c.rows = std::move(rows);
    c.success = true;
    c.served = true;
    return c;
}

// What `promtool check metrics` says of `exposition`: its exit status and its output.
struct PromtoolResult {
    // Stays -1 when the folder could not be made or the command did not exit normally, so it
    // cannot pass for the 0 of an accepted exposition.
    int status = -1;
    std::string output;
};

inline PromtoolResult promtool(const std::string& exposition) {
    char dir[] = "promtool-XXXXXX";  // in the test's working folder (the build tree)
    PromtoolResult r;
    // mkdtemp writes the real name over the X characters, which is why dir is a writable array and
    // not a pointer to a literal.
    if (mkdtemp(dir) == nullptr) return r;
    const std::string in = std::string(dir) + "/in.prom", out = std::string(dir) + "/out.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(in, std::ios::binary) << exposition;
    const std::string cmd =
        std::string(CPCI_PROMTOOL) + " check metrics < " + in + " > " + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream f(out);
    r.output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    // rmdir removes only an empty folder, so both files have to go first.
    rmdir(dir);
    return r;
}

}  // namespace bridge_test

#endif  // CPCI_TESTS_BRIDGE_WEB_TEST_UTIL_H_
