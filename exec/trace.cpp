// Trace lines of cpci-exec through the runtime's trace block.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "pxv_runtime.h"

namespace cpci_exec {
namespace {

TRC_UNIT("1.0");
TRC1_Func g_block = {&trc_unit_, "cpci-exec", __LINE__, 0, 0};

void emit(unsigned bits, const char* format, va_list args) {
    // Tested before formatting, so a line whose level is off costs no vsnprintf.
    if ((pxv_trace::levelOf(&g_block) & bits) == 0) return;
    char text[2048];
    // Longer messages are cut to 2047 bytes plus the NUL.
    vsnprintf(text, sizeof text, format, args);
    // Passed through "%s" because the formatted text may itself contain percent signs.
    TRC1_Printf(&g_block, __LINE__, "%s", text);
}

}  // namespace

void traceError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(TRC1_ERROR, format, args);
    va_end(args);
}

void traceDetail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(TRC1_DETAIL, format, args);
    va_end(args);
}

// Same test as emit makes for detail lines, so callers can skip preparing costly arguments.
bool traceDetailOn() {
    return (pxv_trace::levelOf(&g_block) & TRC1_DETAIL) != 0;
}

}  // namespace cpci_exec
