// ScopedEnv puts back exactly the environment and working directory it found: unset variables
// unset again, empty ones empty, nested scopes in order, the directory also after a fatal
// assertion and after its path changed.
#include "support/ScopedEnv.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using cpci_test::ScopedEnv;
using Value = std::optional<std::string>;

// The tests share these two names, so each forces the starting state it relies on and leaves both
// unset when it runs to its end.
const char kVar[] = "CPCI_SCOPED_ENV_TEST_A";
const char kOther[] = "CPCI_SCOPED_ENV_TEST_B";

// Keeps absent and empty apart: no entry gives nullopt, "NAME=" gives an empty text. The value is
// copied because a later setenv or unsetenv may invalidate the pointer from getenv.
Value valueOf(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? Value(v) : std::nullopt;
}

// Whether the environment holds an entry for `name` at all (an empty value counts).
bool inEnviron(const std::string& name) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The "="
        // stops CPCI_SCOPED_ENV_TEST_A from matching an entry for CPCI_SCOPED_ENV_TEST_ADDED.
        if (std::string(*entry).rfind(name + "=", 0) == 0) return true;
    }
    return false;
}

// Puts `name` into the state `value` describes, outside any ScopedEnv.
void force(const char* name, const Value& value) {
    if (value.has_value()) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// getcwd reports the directory's current path, so after a rename it gives the new name; the rename
// test depends on that.
std::string workingDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "<unknown>";
}

// A new empty folder under /tmp (its real path), removed at the end if still empty.
class Folder {
  public:
    Folder() {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/cpci-scoped-env.XXXXXX";
        char real[PATH_MAX];
        // getcwd returns a path without symbolic links, so the folder's path is resolved too;
        // otherwise comparing the two would fail where /tmp is a link. On failure the path stays
        // empty, which the tests assert against.
        if (mkdtemp(pattern) != nullptr && realpath(pattern, real) != nullptr) path = real;
    }
    ~Folder() {
        if (!path.empty()) rmdir(path.c_str());
    }
    // A copy would remove the same folder a second time.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path;
};

struct VariableCase {
    const char* name;
    Value before;  // the variable's state before the scope
    Value change;  // what the scope sets; none: unsets
};

TEST(ScopedEnv, VariableIsPutBackAsItWas) {
    const VariableCase cases[] = {
        {"SetOneThatExisted", Value("old"), Value("new")},
        {"SetOneThatDidNotExist", std::nullopt, Value("new")},
        {"SetOneToEmpty", std::nullopt, Value("")},
        {"SetOneThatWasEmpty", Value(""), Value("x")},
        {"UnsetOneThatExisted", Value("old"), std::nullopt},
        {"UnsetOneThatWasEmpty", Value(""), std::nullopt},
        {"UnsetOneThatDidNotExist", std::nullopt, std::nullopt},
    };
    for (const VariableCase& c : cases) {
        SCOPED_TRACE(c.name);
        force(kVar, c.before);
        {
            ScopedEnv env;
            // A missing value becomes a null pointer, which makes set() unset the variable; an
            // empty text stays a real value.
            env.set(kVar, c.change.has_value() ? c.change->c_str() : nullptr);
            EXPECT_EQ(valueOf(kVar), c.change);
        }
        EXPECT_EQ(valueOf(kVar), c.before);
        EXPECT_EQ(inEnviron(kVar), c.before.has_value()) << "unset means no entry, not empty";
    }
    unsetenv(kVar);
}

TEST(ScopedEnv, ConstructorSettingsAndRepeatedChangesUndoToTheStart) {
    force(kVar, Value("start"));
    unsetenv(kOther);
    {
        ScopedEnv env({{kVar, "one"}, {kOther, "x"}});
        EXPECT_EQ(valueOf(kVar), Value("one"));
        EXPECT_EQ(valueOf(kOther), Value("x"));
        // Each change saves the value just before it, even for a variable already saved. Undoing
        // runs backwards: kOther to "x", kVar unset, kVar to "one", kOther unset, kVar to "start".
        env.unset(kVar);
        env.set(kVar, std::string("two"));
        // nullptr selects the const char* overload, which unsets; the line before goes through the
        // std::string one.
        env.set(kOther, nullptr);
        EXPECT_EQ(valueOf(kVar), Value("two"));
        EXPECT_EQ(valueOf(kOther), std::nullopt);
    }
    EXPECT_EQ(valueOf(kVar), Value("start"));
    EXPECT_EQ(valueOf(kOther), std::nullopt);
    unsetenv(kVar);
}

TEST(ScopedEnv, NestedScopesUndoInnerFirst) {
    unsetenv(kVar);
    force(kOther, Value("outside"));
    {
        ScopedEnv outer({{kVar, "outer"}});
        {
            // The inner scope saves "outer" and "outside", the values it finds, not the ones from
            // before the outer scope. It must therefore end first, or it would write "outer" back
            // after the outer scope had cleaned up.
            ScopedEnv inner({{kVar, "inner"}, {kOther, nullptr}});
            EXPECT_EQ(valueOf(kVar), Value("inner"));
            EXPECT_EQ(valueOf(kOther), std::nullopt);
        }
        EXPECT_EQ(valueOf(kVar), Value("outer"));
        EXPECT_EQ(valueOf(kOther), Value("outside"));
    }
    EXPECT_EQ(valueOf(kVar), std::nullopt);
    EXPECT_EQ(valueOf(kOther), Value("outside"));
    unsetenv(kOther);
}

TEST(ScopedEnv, RestoreEarlyThenUseAgain) {
    unsetenv(kVar);
    ScopedEnv env({{kVar, "first"}});
    // Restoring also empties the list of saved values, so the next set() records afresh and the
    // destructor finds nothing left to undo.
    env.restore();
    EXPECT_EQ(valueOf(kVar), std::nullopt);
    env.set(kVar, "second");
    EXPECT_EQ(valueOf(kVar), Value("second"));
    env.restore();
    EXPECT_EQ(valueOf(kVar), std::nullopt);
}

// What the code under test changes, not the scope itself.
TEST(ScopedEnv, KeptVariablesAreRestoredWhoeverChangedThem) {
    force(kVar, Value("kept"));
    unsetenv(kOther);
    {
        ScopedEnv env;
        env.keep(kVar);
        env.keep(kOther);
        EXPECT_EQ(valueOf(kVar), Value("kept")) << "keep changes nothing now";
        // These calls bypass env; only the values recorded by keep() can bring the old state back.
        unsetenv(kVar);
        setenv(kOther, "appeared", 1);
    }
    EXPECT_EQ(valueOf(kVar), Value("kept"));
    EXPECT_EQ(valueOf(kOther), std::nullopt);
    unsetenv(kVar);
}

TEST(ScopedEnv, KeepAllRemovesNewVariablesAndRestoresChangedAndRemovedOnes) {
    force(kVar, Value("changed later"));
    force(kOther, Value("removed later"));
    const char added[] = "CPCI_SCOPED_ENV_TEST_ADDED";
    unsetenv(added);
    {
        ScopedEnv env;
        env.keepAll();
        setenv(kVar, "other", 1);
        unsetenv(kOther);
        // An empty value still makes an entry, so the check below looks for the entry itself.
        setenv(added, "", 1);
        // Saves "other" on top of the snapshot. Undoing first puts "other" back, then the snapshot
        // turns it into "changed later".
        env.set(kVar, "set after keepAll");
    }
    EXPECT_EQ(valueOf(kVar), Value("changed later"));
    EXPECT_EQ(valueOf(kOther), Value("removed later"));
    EXPECT_FALSE(inEnviron(added));
    unsetenv(kVar);
    unsetenv(kOther);
}

TEST(ScopedEnv, NameTheLibraryRefusesIsAFailureAndChangesNothing) {
    // The macro passes only if the block produces exactly one nonfatal failure with this text.
    // Undoing at the end of the block adds none, because the result of unsetenv is not checked
    // there.
    EXPECT_NONFATAL_FAILURE(
        {
            ScopedEnv env;
            env.set("CPCI_SCOPED=BAD", "x");
        },
        "cannot change variable");
    // An entry "CPCI_SCOPED=BAD=x" would read as a variable CPCI_SCOPED, so this is the name to
    // look for.
    EXPECT_FALSE(inEnviron("CPCI_SCOPED"));
}

TEST(ScopedEnv, WorkingDirectoryIsRestored) {
    const std::string start = workingDirectory();
    // Declared outside the scope below, so the working directory is back at the start before the
    // folders are removed.
    Folder a;
    Folder b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    {
        ScopedEnv env;
        ASSERT_TRUE(env.changeDirectory(a.path));
        EXPECT_EQ(workingDirectory(), a.path);
        // The second change keeps the descriptor opened by the first, so undoing leads to the
        // start and not to a.
        ASSERT_TRUE(env.changeDirectory(b.path));
        EXPECT_EQ(workingDirectory(), b.path);
    }
    EXPECT_EQ(workingDirectory(), start);
}

TEST(ScopedEnv, FailedChangeOfDirectoryChangesNothing) {
    const std::string start = workingDirectory();
    Folder a;
    ASSERT_FALSE(a.path.empty());
    {
        ScopedEnv env;
        errno = 0;
        // Fails before any directory is held: the descriptor just opened is closed again, and
        // errno must still be the one from chdir.
        EXPECT_FALSE(env.changeDirectory(a.path + "/missing"));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(workingDirectory(), start);
        ASSERT_TRUE(env.changeDirectory(a.path));
        // Fails after a successful change: the process stays in a, and the start must remain the
        // directory to return to.
        EXPECT_FALSE(env.changeDirectory(a.path + "/missing"));
        EXPECT_EQ(workingDirectory(), a.path);
    }
    EXPECT_EQ(workingDirectory(), start);
}

// Set by the test below; a fatal-failure check may not see its locals.
std::string folderToEnter;

void enterThenFailMidway() {
    ScopedEnv env({{kVar, "during"}});
    ASSERT_TRUE(env.changeDirectory(folderToEnter));
    // A fatal assertion returns from the function at once, which destroys env on the way out.
    ASSERT_TRUE(false) << "failed midway";
    env.restore();  // never reached: the destructor has to do it
}

TEST(ScopedEnv, FatalFailureMidwayStillRestores) {
    const std::string start = workingDirectory();
    unsetenv(kVar);
    Folder a;
    ASSERT_FALSE(a.path.empty());
    folderToEnter = a.path;
    // Entering the folder could fail fatally as well, but without this text, so that would not
    // pass for the intended failure.
    EXPECT_FATAL_FAILURE(enterThenFailMidway(), "failed midway");
    EXPECT_EQ(workingDirectory(), start);
    EXPECT_EQ(valueOf(kVar), std::nullopt);
}

// The old directory is held open, not remembered by name: it is found after a rename.
TEST(ScopedEnv, DirectoryIsFoundAgainAfterItsPathChanged) {
    const std::string start = workingDirectory();
    Folder a;
    Folder b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    const std::string renamed = a.path + ".renamed";
    {
        ScopedEnv outer;
        ASSERT_TRUE(outer.changeDirectory(a.path));
        {
            ScopedEnv inner;
            ASSERT_TRUE(inner.changeDirectory(b.path));
            // The inner scope holds a open while its name changes; fchdir then returns to the same
            // directory under the new name.
            ASSERT_EQ(rename(a.path.c_str(), renamed.c_str()), 0);
        }
        EXPECT_EQ(workingDirectory(), renamed);
        // Folder removes by the path it stored, so the old name has to be back before a is
        // destroyed.
        EXPECT_EQ(rename(renamed.c_str(), a.path.c_str()), 0);
    }
    EXPECT_EQ(workingDirectory(), start);
}

}  // namespace
