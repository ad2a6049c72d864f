// Test helper: points the trace output at a temporary file with the given levels, and reads the
// lines back. Restores the default settings (error level, standard error) when it goes.
#ifndef TESTS_RUNTIME_TRACECAPTURE_H_
#define TESTS_RUNTIME_TRACECAPTURE_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pxv_runtime.h"

class TraceCapture {
  public:
    // `levels` is the PXV_TRACE text; null leaves PXV_TRACE unset (the default).
    explicit TraceCapture(const char* levels) {
        char pattern[] = "/tmp/pxv_trace_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        setenv("PXV_TRACE_FILE", path_.c_str(), 1);
        if (levels != nullptr) {
            setenv("PXV_TRACE", levels, 1);
        } else {
            unsetenv("PXV_TRACE");
        }
        PXV_TraceReconfigure();
    }
    ~TraceCapture() {
        unsetenv("PXV_TRACE_FILE");
        unsetenv("PXV_TRACE");
        PXV_TraceReconfigure();
        unlink(path_.c_str());
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const std::string& path() const { return path_; }

    // Every line written so far, without its line feed. A last line without a line feed is
    // returned with a trailing "<no newline>" so that tests notice it.
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

    // The part of each line after "<trace name>: ", for lines of that name.
    std::vector<std::string> messagesOf(const std::string& name) const {
        std::vector<std::string> out;
        const std::string marker = " " + name + ": ";
        for (const std::string& line : lines()) {
            size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

  private:
    std::string path_;
};

#endif  // TESTS_RUNTIME_TRACECAPTURE_H_
