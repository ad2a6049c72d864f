// Building a command from its definition and the request, running it, reading the result.
#include "runner.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "filters.h"
#include "trace.h"

// Turns a definition and the values of a request into a procutil::Invocation, runs it, and maps
// the outcome to an error or return code with a reason. Tables and tasks share one step for
// environment, folder, user and limits, then each adds its own variables and argv. Table output is
// parsed chunk by chunk and can leave through a sink while the command still runs; task output is
// cut into lines. The inherited environment is the one piece of state kept between calls.
extern char** environ;

namespace cpci_exec {
namespace {

// The program's environment as commands inherit it, read once: no filter values of an earlier
// owner and no agent port, which belongs to this program's connection.
const std::vector<std::string>& baseEnvironment() {
    static const std::vector<std::string> env = [] {
        std::vector<std::string> out;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            // The second test includes the equals sign, so only that exact name is dropped, while
            // the first drops every name with the prefix.
            if (strncmp(*e, "CPCI_FILTER_", 12) == 0 || strncmp(*e, "CP_PORT=", 8) == 0) continue;
            out.emplace_back(*e);
        }
        return out;
    }();
    return env;
}

// Sets NAME=value in `env`, replacing an earlier entry of the name.
void setVariable(std::vector<std::string>* env, const std::string& name, const std::string& value) {
    // With the = in the prefix, setting HOME cannot overwrite an entry such as HOMEDIR=/x.
    std::string prefix = name + "=";
    for (std::string& e : *env) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            e = prefix + value;
            return;
        }
    }
    env->push_back(prefix + value);
}

// The parts common to tables and tasks: environment, folder, user, limits. False with *why
// when the user cannot be taken on.
bool commonInvocation(const CommandDef& def, procutil::Invocation* invocation, std::string* why) {
    // Order decides who wins, since each setVariable replaces an earlier value: inherited entries
    // first, then the definition's, then those of the user switched to, and last what the callers
    // add.
    invocation->env = baseEnvironment();
    for (const auto& [name, value] : def.env) setVariable(&invocation->env, name, value);
    invocation->cwd = def.cwd;
    invocation->timeoutMs = def.timeoutMs;
    invocation->graceMs = def.graceMs;
    invocation->outputCap = def.outputCap;
    if (def.user.empty()) return true;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // An unknown name gives 0 with found left null, a failed lookup gives non-zero; both are
    // refused. The strings in pw point into buf, so they must be copied before this function
    // returns, as setVariable does.
    if (getpwnam_r(def.user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        *why = "no such user: " + def.user;
        return false;
    }
    // Only root can switch user. HOME, USER and LOGNAME then follow the new user, even over the
    // definition's own env.
    if (geteuid() == 0) {
        invocation->switchUser = true;
        invocation->uid = pw.pw_uid;
        invocation->gid = pw.pw_gid;
        invocation->userName = def.user;
        setVariable(&invocation->env, "HOME", pw.pw_dir);
        setVariable(&invocation->env, "USER", def.user);
        setVariable(&invocation->env, "LOGNAME", def.user);
        return true;
    }
    // Without root, a definition naming the user the program already runs as is still fine:
    // nothing is switched and the environment stays as built.
    if (pw.pw_uid == geteuid()) return true;
    *why = "cannot run as user " + def.user + ": the program does not run as root";
    return false;
}

// The filter items by the name a command sees; the first item of a name wins (filters.h).
std::unordered_map<std::string, const std::string*> filterByName(const FilterItems& filter) {
    std::unordered_map<std::string, const std::string*> out;
    out.reserve(filter.size());
    for (const auto& [name, value] : filter) out.emplace(commandFilterName(name), &value);
    return out;
}

bool refusedDash(const TableDef& def,
                 const std::unordered_map<std::string, const std::string*>& filter,
                 std::string* why) {
    for (const std::string& n : def.noLeadingDash) {
        if (n == "*") {
            for (const auto& [name, value] : filter) {
                if (!value->empty() && (*value)[0] == '-') {
                    *why = "filter item " + name + " starts with - where that is not allowed";
                    return true;
                }
            }
            continue;
        }
        auto it = filter.find(commandFilterName(n));
        if (it != filter.end() && !it->second->empty() && (*it->second)[0] == '-') {
            *why = "filter item " + it->first + " starts with - where that is not allowed";
            return true;
        }
    }
    return false;
}

// Turns a run's outcome into an answer error (0 when it ended well).
int outcomeError(const procutil::RunResult& r, bool acceptNonZero) {
    switch (r.outcome) {
        case procutil::Outcome::Exited:
            return r.exitCode == 0 || acceptNonZero ? 0 : kErrExitStatus;
        case procutil::Outcome::Signaled:
            return kErrSignaled;
        case procutil::Outcome::TimedOut:
            return kErrTimedOut;
        case procutil::Outcome::OutputCapped:
            return kErrOutputCap;
        case procutil::Outcome::StartFailed:
            return kErrStartFailed;
        case procutil::Outcome::Stopped:
            return kErrStopping;
        case procutil::Outcome::Lost:
            return kErrLost;
    }
    return kErrStartFailed;
}

}  // namespace

std::string firstStderrLines(const procutil::RunResult& run) {
    std::string_view head = run.stderrHead;
    std::string out;
    // Empty lines use up the count of three too: "a\n\nb\nc" gives "a | b".
    for (int i = 0; i < 3 && !head.empty(); ++i) {
        size_t nl = std::min(head.find('\n'), head.size());
        std::string_view line = head.substr(0, std::min<size_t>(nl, 200));
        if (!line.empty()) {
            if (!out.empty()) out += " | ";
            appendSanitized(line, &out);
        }
        // Clipped to the size because the last line may have no newline to skip, and remove_prefix
        // must not go past the end.
        head.remove_prefix(std::min(nl + 1, head.size()));
    }
    return out;
}

bool buildTableCommand(const TableDef& def, const FilterItems& filter,
                       procutil::Invocation* invocation, std::string* why) {
    std::unordered_map<std::string, const std::string*> byName = filterByName(filter);
    if (refusedDash(def, byName, why) || !commonInvocation(def.command, invocation, why))
        return false;
    // One look-up per item: a variable of `env` may be replaced by an item of its name.
    std::unordered_map<std::string, std::size_t> at;  // names copied: entries get replaced
    at.reserve(invocation->env.size());
    for (std::size_t i = 0; i < invocation->env.size(); ++i) {
        const std::string& e = invocation->env[i];
        at.emplace(e.substr(0, e.find('=')), i);
    }
    std::vector<std::string> added;
    added.reserve(byName.size());
    for (const auto& [name, value] : filter) {
        std::string variable = "CPCI_FILTER_" + commandFilterName(name);
        if (byName[variable.substr(12)] != &value) continue;  // a later item of a taken name
        auto it = at.find(variable);
        if (it != at.end())
            invocation->env[it->second] = variable + "=" + value;
        else
            added.push_back(variable + "=" + value);
    }
    for (std::string& a : added) invocation->env.push_back(std::move(a));
    if (!def.command.shell.empty()) {
        invocation->argv = {"/bin/sh", "-c", def.command.shell};
        return true;
    }
    invocation->argv.clear();
    for (const ArgTemplate& t : def.command.args) {
        invocation->argv.push_back(expandTemplate(t, [&](const std::string& n) {
            auto it = byName.find(commandFilterName(n));
            return it != byName.end() ? *it->second : std::string();
        }));
    }
    return true;
}

TableRun runTable(const TableDef& def, const FilterItems& filter, PartSink* sink,
                  procutil::CommandSet* commands) {
    TableRun result;
    procutil::Invocation invocation;
    std::string why;
    if (!buildTableCommand(def, filter, &invocation, &why)) {
        result.error = why.find("filter item") == 0 ? kErrFilterRefused : kErrStartFailed;
        result.reason = why;
        result.table.columns = def.columns.size();
        return result;
    }
    invocation.commands = commands;
    // A table's output is read whole, often long: a 1 MiB pipe (the largest an unprivileged
    // process may ask for by default) only while the command runs.
    invocation.pipeBytes = 1 << 20;
    OutputParser parser(def.columns, def.format, def.command.maxLine);
    result.run = procutil::runCommand(invocation, [&](const char* data, size_t n) {
        parser.feed(data, n);
        if (sink != nullptr && parser.rowsReady() >= kPartRows && sink->open()) {
            result.partRows += parser.rowsReady();
            sink->take(parser.take());
        }
    });
    result.table = parser.finish();
    result.error = outcomeError(result.run, def.command.acceptNonZero);
    if (result.error == 0 && result.partRows == 0 && result.table.rows() == 0 &&
        result.table.dropped > 0)
        result.error = kErrUnreadable;
    if (result.error != 0) {
        result.reason = result.error == kErrUnreadable ? "no row could be read from its output"
                                                       : procutil::describe(result.run);
        std::string err = firstStderrLines(result.run);
        if (!err.empty()) result.reason += "; stderr: " + err;
    }
    return result;
}

procutil::Invocation buildTaskCommand(const TaskDef& def, const std::vector<std::string>& words,
                                      const std::string& user) {
    procutil::Invocation invocation;
    std::string why;
    if (!commonInvocation(def.command, &invocation, &why)) {
        // An empty argv is the only sign of failure here, since the reason is not passed on.
        invocation.argv.clear();  // the caller reports a start failure
        return invocation;
    }
    setVariable(&invocation.env, "CPCI_TASK_USER", user);
    if (!def.command.shell.empty()) {
        // After -c, sh takes the next word as $0, so the task's name goes there and words[1]
        // becomes $1.
        invocation.argv = {"/bin/sh", "-c", def.command.shell, def.name};
        for (size_t i = 1; i < words.size(); ++i) invocation.argv.push_back(words[i]);
        return invocation;
    }
    auto lookup = [&](const std::string& n) -> std::string {
        if (n == "user") return user;
        // Any name but "user" must start with a number, or stoul throws. 0 is the task's name; a
        // number past the last word gives "".
        size_t i = (size_t)std::stoul(n);
        return i < words.size() ? words[i] : std::string();
    };
    for (const ArgTemplate& t : def.command.args) {
        // An argument that is just this placeholder becomes one argument per word after the name,
        // or none at all.
        if (t.wholePlaceholder() && t.pieces[0].text == "args") {
            for (size_t i = 1; i < words.size(); ++i) invocation.argv.push_back(words[i]);
        } else {
            invocation.argv.push_back(expandTemplate(t, lookup));
        }
    }
    return invocation;
}

TaskRun runTask(const TaskDef& def, const std::vector<std::string>& words, const std::string& user,
                procutil::CommandSet* commands) {
    TaskRun result;
    procutil::Invocation invocation = buildTaskCommand(def, words, user);
    invocation.commands = commands;
    LineSplitter lines(def.command.maxLine);
    bool full = false;
    auto addLine = [&](std::string_view line) {
        if (result.lines.size() >= def.maxLines) {
            full = true;
            return;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        result.lines.emplace_back();
        appendSanitized(line, &result.lines.back());
    };
    auto tooLong = [&] { ++result.linesTooLong; };
    result.run = procutil::runCommand(invocation, [&](const char* data, size_t n) {
        if (!full) lines.feed(data, n, addLine, tooLong);
    });
    if (!full) lines.finish(addLine);
    switch (result.run.outcome) {
        case procutil::Outcome::Exited:
            result.rc = result.run.exitCode;
            break;
        case procutil::Outcome::Signaled:
            result.rc = 128 + result.run.signal;
            break;
        case procutil::Outcome::TimedOut:
            result.rc = kTaskTimedOut;
            break;
        case procutil::Outcome::OutputCapped:
            result.rc = kTaskOutputCap;
            break;
        case procutil::Outcome::Lost:
            result.rc = kTaskLost;
            break;
        default:
            result.rc = kTaskStartFailed;
            break;
    }
    if (result.rc == 0 && result.run.outcome == procutil::Outcome::Exited) return result;
    // A failed task says why: the reason and the first lines of its standard error go to the
    // trace, and those lines follow its own output lines.
    result.reason = procutil::describe(result.run);
    std::string err = firstStderrLines(result.run);
    if (!err.empty()) result.reason += "; stderr: " + err;
    std::string_view head = result.run.stderrHead;
    for (std::size_t i = 0; i < kTaskStderrLines && !head.empty(); ++i) {
        std::size_t nl = std::min(head.find('\n'), head.size());
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        result.lines.push_back("stderr: ");
        appendSanitized(line, &result.lines.back());
        head.remove_prefix(std::min(nl + 1, head.size()));
    }
    return result;
}

}  // namespace cpci_exec
