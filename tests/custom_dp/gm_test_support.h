// Helpers shared by the provider's tests: temporary directories, files, the fake wrapper script,
// the agent's messages and the answers expected from the provider.
#ifndef GM_TEST_SUPPORT_H_
#define GM_TEST_SUPPORT_H_

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/EscapeModel.h"

namespace gm_test {

using Row = std::vector<std::string>;

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/gm_pmx_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) removeTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path with a trailing slash, as a cache directory is given.
    std::string dir() const { return path_ + "/"; }

    static void removeTree(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            DIR* d = opendir(path.c_str());
            if (d != nullptr) {
                while (const dirent* e = readdir(d)) {
                    std::string name = e->d_name;
                    if (name != "." && name != "..") removeTree(path + "/" + name);
                }
                closedir(d);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

  private:
    std::string path_;
};

inline bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << content;
        if (!out) return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool makeDirs(const std::string& path) {
    std::string sofar;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        sofar += "/" + part;
        if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// How many times `needle` occurs in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The fake wrapper script. For each call it records, in `recordDir`, callN.argc and callN.argK
// (every argument byte for byte), callN.input (the cache file as it was before the script
// acted, when it existed), callN.pgid and callN.signals (the Sig lines of its /proc status),
// then runs the shell text in `recordDir`/action with
// $f set to the cache file of the call, $d to `recordDir` and $n to the call number. Without
// an action file it exits 0. `recordDir`/rows is there for actions to copy.
inline std::string fakeScript(const std::string& recordDir, const std::string& cacheDir) {
    return "#!/bin/sh\n"
           "d='" +
           recordDir +
           "'\n"
           "cache='" +
           cacheDir +
           "'\n"
           "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
           "echo $n > \"$d/count\"\n"
           "echo $# > \"$d/call$n.argc\"\n"
           "i=0\n"
           "for a in \"$@\"; do printf '%s' \"$a\" > \"$d/call$n.arg$i\"; i=$((i+1)); done\n"
           "cut -d' ' -f5 /proc/$$/stat > \"$d/call$n.pgid\"\n"
           // Read by the shell itself: a child reading /proc/$$/status may catch the shell
           // inside its fork of that child, with every signal blocked for the moment.
           "while read -r l; do case $l in Sig*) echo \"$l\" ;; esac; done < /proc/$$/status \\\n"
           "  > \"$d/call$n.signals\"\n"
           "case $1 in\n"
           "  get_one_epoch) f=\"${cache}epochdp$2.log\" ;;\n"
           "  get_epoch) f=\"${cache}epoch$2.log\" ;;\n"
           "  list_one_pkt) f=\"${cache}pktref$2.log\" ;;\n"
           "  *) f=/dev/null ;;\n"
           "esac\n"
           "[ -f \"$f\" ] && cat \"$f\" > \"$d/call$n.input\"\n"
           "[ -f \"$d/action\" ] && . \"$d/action\"\n"
           "exit 0\n";
}

// Escapes a value as the library writes it into an attribute.
inline std::string xmlEscape(const std::string& text) {
    return test_support::xmlEscapeModel(text);
}

// The answers as the library writes them; it escapes the request id like a value.
inline std::string dataAnswer(const std::string& id, const std::string& group,
                              const std::vector<Row>& rows) {
    std::string out =
        "<dataResponse id=\"" + xmlEscape(id) + "\"><attrGroup name=\"" + group + "\">";
    for (const Row& row : rows) {
        out += "<in><al>";
        for (const std::string& v : row) out += "<a v=\"" + xmlEscape(v) + "\"/>";
        out += "</al></in>";
    }
    return out + "</attrGroup></dataResponse>";
}

inline std::string errorAnswer(const std::string& id, const std::string& group, int code) {
    return "<dataResponse id=\"" + xmlEscape(id) + "\"><attrGroup name=\"" + group +
           "\"><error rc=\"" + std::to_string(code) + "\"/></attrGroup></dataResponse>";
}

// A row of `count` values: all empty but the last.
inline Row noDataRow(int count) {
    Row row(count, "");
    row.back() = "2";
    return row;
}

inline std::string dataRequest(const std::string& idXml, const std::string& group) {
    return "<dataRequest id=\"" + idXml + "\" requestStartedID=\"1\"><attrGroup name=\"" + group +
           "\"/></dataRequest>\n";
}

// A request-started notice with (name, value) items; the values are given as XML text.
inline std::string startNotice(const std::string& group,
                               const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "<startRequestInfo requestStartedID=\"1\" ag=\"" + group + "\">";
    for (const auto& item : items) {
        out += "<requestInfo name=\"" + item.first + "\" value=\"" + item.second + "\"/>";
    }
    return out + "</startRequestInfo>\n";
}

const char kFamuuid[] = "7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a";  // 32 characters

// Whether `signal` is in the mask named `field` ("SigIgn", "SigBlk" ...) of a callN.signals
// record; -1 when the record holds no such line.
inline int inSignalMask(const std::string& record, const std::string& field, int signal) {
    size_t at = record.find(field + ":");
    if (at == std::string::npos) return -1;
    unsigned long long mask = strtoull(record.c_str() + at + field.size() + 1, nullptr, 16);
    return (mask >> (signal - 1)) & 1ULL ? 1 : 0;
}

// Whether a process of process group `group` is alive. A zombie does not count: it has ended
// and waits only for its parent (init, once the leader is gone) to reap it.
inline bool groupHasLiveMember(pid_t group) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == group && state != 'Z') {
            found = true;
        }
    }
    closedir(proc);
    return found;
}

// True as soon as no process of `group` is alive; false when one still is after `timeout`.
// A SIGKILL takes effect asynchronously and a loaded machine may take a while to end the
// members, so the check waits for that instead of expecting it at once. The scripts it
// watches sleep far longer than the timeout, so they cannot pass it by ending on their own.
inline bool groupGoneWithin(pid_t group,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (groupHasLiveMember(group)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace gm_test

#endif  // GM_TEST_SUPPORT_H_
