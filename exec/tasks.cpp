// Task look-up and the task result.
#include "tasks.h"

#include "cpci.h"

namespace cpci_exec {

const TaskDef* findTask(const Config& config, const std::vector<std::string>& words) {
    if (words.empty()) return nullptr;
    for (const TaskDef& t : config.tasks) {
        // Exact, case-sensitive match; with duplicate names the first in configuration order wins.
        if (t.name == words[0]) return &t;
    }
    return nullptr;
}

int sendTaskResult(const TaskRun& run, const std::string& id) {
    std::vector<const char*> lines;
    lines.reserve(run.lines.size());
    // Only pointers are stored, so `run` must stay unchanged until the send returns. A NUL inside
    // a line ends it there.
    for (const std::string& l : run.lines) lines.push_back(l.c_str());
    return cp_SendTaskRCWithOutput(run.rc, id.c_str(), nullptr, 0, lines.data(), (int)lines.size());
}

}  // namespace cpci_exec
