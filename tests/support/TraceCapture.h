/*
 * TraceCapture: the process's trace output in a file of its own for the life of the object,
 * and ways to read it back.
 *
 * The file lies in a new private folder under /tmp (removed with it), so two runs of a suite
 * never share one. The trace variables are changed through a ScopedEnv: when the capture ends
 * they are exactly what they were before (unset ones unset again), and the runtime is told to
 * reread them.
 *
 * By default the stand-in runtime is captured (PXV_TRACE, PXV_TRACE_FILE and
 * PXV_TraceReconfigure). A runtime that reads its settings elsewhere is described by a
 * TraceSettings; only the default refers to PXV_TraceReconfigure, so a test linked against
 * another runtime need not define it.
 */
#ifndef CPCI_TESTS_SUPPORT_TRACE_CAPTURE_H_
#define CPCI_TESTS_SUPPORT_TRACE_CAPTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pxv_runtime.h"
#include "support/ScopedEnv.h"

namespace cpci_test {

// Where a runtime takes its trace settings from.
struct TraceSettings {
    const char* fileVariable;    // names the file that trace lines are appended to
    const char* levelsVariable;  // the levels text; null when the runtime has no such setting
    void (*reconfigure)();       // rereads the variables; null when the runtime reads them anew
                                 // for every line
};

// The stand-in runtime's settings.
inline TraceSettings standInRuntime() {
    return {"PXV_TRACE_FILE", "PXV_TRACE", &PXV_TraceReconfigure};
}

class TraceCapture {
  public:
    // Every message without the entry and exit events.
    static constexpr const char* kMessageLevels = "error,state,detail";

    // Starts capturing at `levels` (the levels variable's text; null unsets that variable,
    // which leaves the runtime's default). A folder that cannot be made is a test failure.
    explicit TraceCapture(const char* levels = kMessageLevels,
                          TraceSettings settings = standInRuntime())
        : settings_(settings) {
        char pattern[] = "/tmp/cpci-trace.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
            path_ = dir_ + "/trace.log";
        } else {
            ADD_FAILURE() << "cannot make a folder for the trace";
        }
        env_.set(settings_.fileVariable, path_);
        if (settings_.levelsVariable != nullptr) env_.set(settings_.levelsVariable, levels);
        reconfigure();
    }
    // Stops capturing and removes the file and its folder.
    ~TraceCapture() {
        stop();
        if (!dir_.empty()) {
            unlink(path_.c_str());
            rmdir(dir_.c_str());
        }
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Captures at other levels from now on (null unsets the levels variable).
    void setLevels(const char* levels) {
        if (settings_.levelsVariable == nullptr) return;
        env_.set(settings_.levelsVariable, levels);
        reconfigure();
    }
    // Ends the capture now: the variables are as before it and the runtime has reread them.
    // The file stays readable until the object goes.
    void stop() {
        env_.restore();
        reconfigure();
    }

    // The trace file's path.
    const std::string& path() const { return path_; }

    // Everything written so far; empty when nothing was.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Every line, without its line feed. A last line without a line feed is returned with a
    // trailing "<no newline>" so that tests notice it.
    std::vector<std::string> lines() const {
        std::string all = text();
        std::vector<std::string> out;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) {
                out.push_back(all.substr(start) + "<no newline>");
                break;
            }
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Each trace line as "Function: text": the time, process and thread in front removed.
    // Lines without them (a dump's rows, a line feed that opens a format text) are left out.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            size_t tid = line.find(" tid=");
            if (tid == std::string::npos) continue;
            size_t start = line.find(' ', tid + 1);
            if (start != std::string::npos) out.push_back(line.substr(start + 1));
        }
        return out;
    }

    // The text after "<function>: " of each line of that function, in order.
    std::vector<std::string> messagesOf(const std::string& function) const {
        std::vector<std::string> out;
        const std::string marker = " " + function + ": ";
        for (const std::string& line : lines()) {
            size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

    // How many times `needle` occurs in the text, not overlapping.
    int count(const std::string& needle) const {
        if (needle.empty()) return 0;
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos;
             at = all.find(needle, at + needle.size())) {
            ++n;
        }
        return n;
    }

  private:
    void reconfigure() {
        if (settings_.reconfigure != nullptr) settings_.reconfigure();
    }

    TraceSettings settings_;
    std::string dir_;
    std::string path_;
    ScopedEnv env_;
};

}  // namespace cpci_test

#endif  // CPCI_TESTS_SUPPORT_TRACE_CAPTURE_H_
