// TraceCapture routes the stand-in runtime's trace into a private file, reads it back in the
// forms the tests use, and leaves the trace settings exactly as it found them.
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pxv_runtime.h"

TRC_UNIT("1.0");

namespace {

using cpci_test::TraceCapture;
using Value = std::optional<std::string>;
using Lines = std::vector<std::string>;

void traced(const char* text) {
    TRC_FUNC("Support::traced");
    TRC_PRINT(TRC1_DETAIL, "detail %s", text);
    TRC_PRINT(TRC1_ERROR, "error %s", text);
}

Value valueOf(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? Value(v) : std::nullopt;
}

void force(const char* name, const Value& value) {
    if (value.has_value()) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct SettingsCase {
    const char* name;
    Value levels;  // PXV_TRACE before the capture
    bool file;     // whether PXV_TRACE_FILE names a file before the capture
};

// During the capture the messages of its levels reach its file; afterwards the variables hold
// what they held before and the runtime writes where it wrote before.
TEST(TraceCapture, CapturesThenRestoresTheSettingsItFound) {
    const SettingsCase cases[] = {
        {"BothUnset", std::nullopt, false},
        {"LevelsAndFileSet", Value("error"), true},
        {"LevelsEmptyFileSet", Value(""), true},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture earlier("error");  // the file that the settings before name, if any
        Value file = c.file ? Value(earlier.path()) : std::nullopt;
        earlier.stop();
        force("PXV_TRACE", c.levels);
        force("PXV_TRACE_FILE", file);
        PXV_TraceReconfigure();
        std::string dir;
        {
            TraceCapture capture("detail");
            dir = capture.path().substr(0, capture.path().rfind('/'));
            EXPECT_EQ(valueOf("PXV_TRACE"), Value("detail"));
            EXPECT_EQ(valueOf("PXV_TRACE_FILE"), Value(capture.path()));
            traced("inside");
            EXPECT_EQ(capture.messagesOf("Support::traced"), (Lines{"detail inside"}));
        }
        EXPECT_EQ(valueOf("PXV_TRACE"), c.levels);
        EXPECT_EQ(valueOf("PXV_TRACE_FILE"), file);
        EXPECT_FALSE(exists(dir)) << "the private folder is removed";
        if (c.file) {
            traced("after");
            EXPECT_EQ(readAll(*file).find("inside"), std::string::npos);
            EXPECT_NE(readAll(*file).find("Support::traced: error after\n"), std::string::npos);
        }
        unsetenv("PXV_TRACE");
        unsetenv("PXV_TRACE_FILE");
        PXV_TraceReconfigure();
    }
}

TEST(TraceCapture, NullLevelsLeaveTheDefaultAndLevelsChangeLater) {
    setenv("PXV_TRACE", "all", 1);
    {
        TraceCapture capture(nullptr);
        EXPECT_EQ(valueOf("PXV_TRACE"), std::nullopt);
        traced("one");
        capture.setLevels("detail");
        EXPECT_EQ(valueOf("PXV_TRACE"), Value("detail"));
        traced("two");
        capture.stop();
        EXPECT_EQ(valueOf("PXV_TRACE"), Value("all"));
        traced("three");
        EXPECT_EQ(capture.messagesOf("Support::traced"), (Lines{"error one", "detail two"}));
    }
    unsetenv("PXV_TRACE");
    PXV_TraceReconfigure();
}

// The readers, on a file written by hand: two trace lines, a dump row and a last line without
// its line feed.
TEST(TraceCapture, ReadersSplitTheText) {
    TraceCapture capture("none");
    {
        std::ofstream out(capture.path(), std::ios::binary);
        out << "2026-12-16 08:09:10.123456 pid=42 tid=43 cp_Open: -> entry\n"
               "  0000  41 42                                            AB\n"
               "2026-12-16 08:09:10.123457 pid=42 tid=44 cp_Open: aa aa\n"
               "unfinished";
    }
    EXPECT_EQ(capture.lines(), (Lines{"2026-12-16 08:09:10.123456 pid=42 tid=43 cp_Open: -> entry",
                                      "  0000  41 42                                            AB",
                                      "2026-12-16 08:09:10.123457 pid=42 tid=44 cp_Open: aa aa",
                                      "unfinished<no newline>"}));
    EXPECT_EQ(capture.records(), (Lines{"cp_Open: -> entry", "cp_Open: aa aa"}));
    EXPECT_EQ(capture.messagesOf("cp_Open"), (Lines{"-> entry", "aa aa"}));
    EXPECT_EQ(capture.count("aa"), 2) << "occurrences do not overlap";
    EXPECT_EQ(capture.count("cp_Open: "), 2);
    EXPECT_EQ(capture.count(""), 0);
}

// A runtime described by its own settings: only its file variable is touched, and no
// reconfiguration is asked of it.
TEST(TraceCapture, AnotherRuntimeUsesItsOwnFileVariable) {
    const char variable[] = "CPCI_TRACE_CAPTURE_TEST_FILE";
    unsetenv(variable);
    setenv("PXV_TRACE", "flow", 1);
    {
        TraceCapture capture("detail", cpci_test::TraceSettings{variable, nullptr, nullptr});
        EXPECT_EQ(valueOf(variable), Value(capture.path()));
        EXPECT_EQ(valueOf("PXV_TRACE"), Value("flow"));
        capture.setLevels("error");
        EXPECT_EQ(valueOf("PXV_TRACE"), Value("flow"));
    }
    EXPECT_EQ(valueOf(variable), std::nullopt);
    unsetenv("PXV_TRACE");
}

}  // namespace
