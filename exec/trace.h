/*
 * trace.h: cpci-exec's trace lines, through the runtime's trace (PXV_TRACE, PXV_TRACE_FILE).
 * Every line names the source it is about. May be called from any thread.
 */
#ifndef CPCI_EXEC_TRACE_H_
#define CPCI_EXEC_TRACE_H_

namespace cpci_exec {

// Error level: failures of sources (time-outs, exits, dropped rows) and of the program.
void traceError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Detail level: runs, cache decisions.
void traceDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool traceDetailOn();

}  // namespace cpci_exec

#endif  // CPCI_EXEC_TRACE_H_
