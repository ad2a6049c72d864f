/*
 * tasks.h: task requests: finding the task for a request's words and sending its result.
 */
#ifndef CPCI_EXEC_TASKS_H_
#define CPCI_EXEC_TASKS_H_

#include <string>
#include <vector>

#include "config.h"
#include "runner.h"

namespace cpci_exec {

// The task whose name is words[0], or null (no words, or no such task). The result points into
// `config`.
const TaskDef* findTask(const Config& config, const std::vector<std::string>& words);

// Sends the task's return code and output lines as the result of `id`. Returns the cp_* result.
int sendTaskResult(const TaskRun& run, const std::string& id);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_TASKS_H_
