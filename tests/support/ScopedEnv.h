/*
 * ScopedEnv: changes to the process environment and the working directory that last as long
 * as the object, then are undone exactly.
 *
 * A variable that was unset before is unset again (not left set to an empty text); one that
 * had a value gets that value back. The working directory before the first change is held open
 * as a descriptor and returned to with fchdir, so it is found again even when its path changed
 * meanwhile. Everything is undone in the reverse order of the changes by the destructor, so
 * also when a fatal assertion ends the test halfway.
 *
 * Use: a local object in a test, or a fixture member in place of a SetUp that sets and a
 * TearDown that unsets.
 *
 *     cpci_test::ScopedEnv env({{"CP_PORT", "4000"}, {"CP_MULTITHREADED", nullptr}});
 *     env.set("PXV_SLEEP_UNIT_MS", "1");
 *     ASSERT_TRUE(env.changeDirectory(dir));
 *
 * Threads: setenv and unsetenv are not safe while another thread reads the environment, so
 * change and restore only while no other thread of the test does.
 */
#ifndef CPCI_TESTS_SUPPORT_SCOPED_ENV_H_
#define CPCI_TESTS_SUPPORT_SCOPED_ENV_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace cpci_test {

class ScopedEnv {
  public:
    // One variable to set; a null value unsets it.
    struct Setting {
        const char* name;
        const char* value;
    };

    ScopedEnv() = default;
    // Applies the settings in order.
    explicit ScopedEnv(std::initializer_list<Setting> settings) {
        for (const Setting& s : settings) set(s.name, s.value);
    }
    // Undoes every change (see restore).
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`; a null value unsets it. A name the C library refuses (empty or
    // with "=") is reported as a test failure and changes nothing.
    void set(const std::string& name, const char* value) {
        keep(name);
        int rc = value != nullptr ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
        if (rc != 0) ADD_FAILURE() << "cannot change variable \"" << name << "\"";
    }
    void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }
    void unset(const std::string& name) { set(name, nullptr); }

    // Changes nothing now, but `name` is put back as it is now when the changes are undone: for
    // a variable that the code under test sets.
    void keep(const std::string& name) {
        const char* now = getenv(name.c_str());
        saved_.push_back(
            Saved{name,
                  now != nullptr ? std::optional<std::string>(now) : std::optional<std::string>(),
                  {}});
    }
    // The same for the whole environment: variables that appear meanwhile are removed again,
    // removed or changed ones put back, whoever changed them.
    void keepAll() {
        Saved all;
        all.whole = true;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* equals = strchr(*entry, '=');
            if (equals == nullptr || equals == *entry) continue;  // not a variable setenv makes
            all.environment.emplace(std::string(*entry, equals - *entry), std::string(equals + 1));
        }
        saved_.push_back(std::move(all));
    }

    // Changes the working directory to `path`. True on success; on failure returns false with
    // errno set and changes nothing.
    bool changeDirectory(const std::string& path) {
        int before = -1;
        if (directory_ < 0) {
            before = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (before < 0) return false;
        }
        if (chdir(path.c_str()) != 0) {
            int error = errno;
            if (before >= 0) close(before);
            errno = error;
            return false;
        }
        if (before >= 0) directory_ = before;
        return true;
    }

    // Undoes every change now, newest first; the object may be used again afterwards. A
    // directory that cannot be returned to is reported as a test failure.
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->whole) {
                putBack(it->environment);
            } else {
                putBack(it->name, it->value);
            }
        }
        saved_.clear();
        if (directory_ >= 0) {
            if (fchdir(directory_) != 0) {
                ADD_FAILURE() << "cannot return to the working directory: " << strerror(errno);
            }
            close(directory_);
            directory_ = -1;
        }
    }

  private:
    struct Saved {
        std::string name;                                // one variable (whole is false)
        std::optional<std::string> value;                // its value then; none: it was unset
        std::map<std::string, std::string> environment;  // every variable (whole is true)
        bool whole = false;
    };

    static void putBack(const std::string& name, const std::optional<std::string>& value) {
        if (value.has_value()) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    static void putBack(const std::map<std::string, std::string>& environment) {
        std::vector<std::string> added;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* equals = strchr(*entry, '=');
            if (equals == nullptr || equals == *entry) continue;
            std::string name(*entry, equals - *entry);
            if (environment.count(name) == 0) added.push_back(name);
        }
        for (const std::string& name : added) unsetenv(name.c_str());  // environ changes here
        for (const auto& [name, value] : environment) {
            const char* now = getenv(name.c_str());
            if (now == nullptr || value != now) setenv(name.c_str(), value.c_str(), 1);
        }
    }

    std::vector<Saved> saved_;
    int directory_ = -1;  // the working directory before the first change; -1: unchanged
};

}  // namespace cpci_test

#endif  // CPCI_TESTS_SUPPORT_SCOPED_ENV_H_
