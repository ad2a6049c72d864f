/*
 * gm_pmx.h: the types that the pieces of the epoch and packet monitor share.
 *
 * The provider keeps all of its state in fixed-size buffers owned by main and handed down by
 * pointer; nothing here allocates. Every text buffer is NUL-terminated at all times, and every
 * limit below counts characters without the terminator.
 *
 * Tracing: the collection cycle and the request loop trace under main's trace block with the
 * levels main read on entry; gm_trace carries both. The macro GM_TRACE tests the level first.
 */
#ifndef GM_PMX_H_
#define GM_PMX_H_

#include <stddef.h>

#include "pxv_runtime.h"

/* The provider's three attribute groups, numbered for the cycle and the cache file reader. */
typedef enum gm_pmx_attr_group_e {
    GM_EPOCH_ALL = 1,
    GM_EPOCH = 2,
    GM_PACKET_REFERENCES = 3
} gm_pmx_attr_group_e;

/* The directory the wrapper script writes its cache files into; the provider never creates it. */
#define GM_CACHE_HOME "/var/adm/tavon/cache/global_monitor/"

#define GM_PATH_MAX 1022 /* cache_home, wrapper path, script_home, command line */
/* The most characters that shell quotes add to a text of GM_PATH_MAX characters: the two
 * enclosing quotes, and three more for each quote inside written as '\''. The wrapper path is
 * quoted in script_home and in every command line, but its limit counts it unquoted, so these
 * buffers get room for the quotes on top of GM_PATH_MAX. */
#define GM_QUOTING_MAX (3 * GM_PATH_MAX + 2)
#define GM_SCRIPT_HOME_MAX (GM_PATH_MAX + GM_QUOTING_MAX)
#define GM_COMMAND_MAX (GM_PATH_MAX + GM_QUOTING_MAX)
#define GM_CACHE_NAME_MAX 1023 /* full name of a cache file */
#define GM_FAMUUID_MAX 50
#define GM_REPUUID_MAX 50
#define GM_CONCAT_MAX 1023
#define GM_FAMUUID_MIN 32 /* an Epoch collection needs at least this many characters */

/* Main's trace block and the level bits it read on entry, used unchanged for the whole run. */
typedef struct gm_trace {
    TRC1_Func* block;
    unsigned level;
} gm_trace;

#define GM_TRACE(trace, bits, ...)                                                            \
    do {                                                                                      \
        if (((trace).level & (bits)) != 0) TRC1_Printf((trace).block, __LINE__, __VA_ARGS__); \
    } while (0)

/* What start-up hands to the request loop and the loop to every collection cycle. */
typedef struct gm_settings {
    char cache_home[GM_PATH_MAX + 1]; /* ends in a slash */
    /* The quoted wrapper path and one blank; empty when unset. Unquoted it holds at most
     * GM_PATH_MAX characters. */
    char script_home[GM_SCRIPT_HOME_MAX + 1];
    size_t script_quoting; /* characters the quotes add to the wrapper path in script_home */
    int script_timeout;    /* seconds the wrapper may run; 0 means no limit */
    gm_trace trace;
} gm_settings;

/* The filter values the agent announces when requests on a group start. */
typedef struct gm_request_info {
    char famuuid[GM_FAMUUID_MAX + 1];
    char repuuid[GM_REPUUID_MAX + 1];
    char concat[GM_CONCAT_MAX + 1];
} gm_request_info;

#endif /* GM_PMX_H_ */
