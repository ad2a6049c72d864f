/* The warm user-written provider of the million-lines pair (warm_provider.h). */
#define _GNU_SOURCE
#include "warm_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs a command and turns its output into one dataResponse line. Bytes go from the pipe into the
   block, put_row splits each complete line in place, and put_escaped and put append the result to
   the answer buffer. Nothing reaches the descriptor until the whole answer is built, so a failed
   spawn or allocation sends nothing. Both buffers outlive the call, so the struct must start
   zeroed. */
extern char** environ;

enum { BLOCK = 64 * 1024, LINE_MAX_BYTES = 64 * 1024 };

/* Room for `n` more bytes in the answer, doubling; 0 or -1. */
static int room(struct warm_provider* p, size_t n) {
    /* Doubles from 64 KiB until the request fits: a need of 70000 bytes gives 131072. */
    size_t cap = p->cap ? p->cap : 1 << 16;
    char* grown;
    if (p->len + n <= p->cap) return 0;
    while (cap < p->len + n) cap *= 2;
    /* Goes through a separate pointer because a failed realloc leaves the old buffer allocated,
       and p->out must still own it. */
    grown = realloc(p->out, cap);
    if (grown == NULL) return -1;
    p->out = grown;
    p->cap = cap;
    return 0;
}

/* Does no bounds check; room() must have reserved the bytes beforehand. */
static void put(struct warm_provider* p, const char* text, size_t n) {
    memcpy(p->out + p->len, text, n);
    p->len += n;
}

/* Appends `n` bytes of `v` escaped for an attribute value (room made by the caller: six
 * bytes per byte at most). */
static void put_escaped(struct warm_provider* p, const char* v, size_t n) {
    const char* end = v + n;
    while (v < end) {
        size_t run = strcspn(v, "&<>\"'\n\t\r");
        /* strcspn stops only at a listed character or a NUL, so the run is cut to the bytes left
           in the field. */
        if (run > (size_t)(end - v)) run = (size_t)(end - v);
        put(p, v, run);
        v += run;
        if (v >= end) break;
        switch (*v) {
            case '&':
                put(p, "&amp;", 5);
                break;
            case '<':
                put(p, "&lt;", 4);
                break;
            case '>':
                put(p, "&gt;", 4);
                break;
            case '"':
                put(p, "&quot;", 6);
                break;
            case '\'':
                put(p, "&apos;", 6);
                break;
            /* Tabs and line ends go out as character references because an XML parser turns the
               raw characters in an attribute into spaces. */
            case '\t':
                put(p, "&#9;", 4);
                break;
            case '\r':
                put(p, "&#13;", 5);
                break;
            default:
                put(p, "&#10;", 5);
                break;
        }
        ++v;
    }
}

/* One row out of the line [line, end) (a NUL at `end`). */
static int put_row(struct warm_provider* p, char* line, char* end, int columns) {
    char* field = line + strspn(line, " \t");
    int c;
    if (end > line && end[-1] == '\r') *--end = '\0';
    if (room(p, (size_t)(end - line) * 6 + (size_t)columns * 8 + 32) != 0) return -1;
    put(p, "<in><al>", 8);
    for (c = 0; c < columns; ++c) {
        /* With 3 columns, "a  b c d" gives "a", "b" and "c d": a run of blanks separates once, and
           the last column keeps its blanks. The line "a" gives "a" and two empty values. */
        char* stop = c < columns - 1 ? field + strcspn(field, " \t") : end;
        int last = stop >= end;
        *stop = '\0'; /* so that the escape's scan ends with the field */
        put(p, "<a v=\"", 6);
        put_escaped(p, field, (size_t)(stop - field));
        put(p, "\"/>", 3);
        field = last ? end : stop + 1 + strspn(stop + 1, " \t");
    }
    put(p, "</al></in>", 10);
    return 0;
}

int warm_provider_answer(struct warm_provider* p, char* const argv[], const char* group,
                         const char* id, int columns, int fd) {
    int out[2], rc = 0, status;
    size_t kept = 0;
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    if (p->block == NULL && (p->block = malloc(LINE_MAX_BYTES + BLOCK + 1)) == NULL) return -1;
    p->len = 0;
    if (room(p, 256 + strlen(id) + strlen(group)) != 0) return -1;
    put(p, "<dataResponse id=\"", 18);
    put(p, id, strlen(id));
    put(p, "\"><attrGroup name=\"", 19);
    put(p, group, strlen(group));
    put(p, "\">", 2);
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0) rc = -1;
    posix_spawn_file_actions_destroy(&actions);
    /* The parent's copy of the write end must go, or read would never report end of file after the
       command exits. */
    close(out[1]);
    while (rc == 0) {
        char *line, *nl, *end;
        ssize_t got = read(out[0], p->block + kept, BLOCK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        end = p->block + kept + got;
        line = p->block;
        while ((nl = memchr(line, '\n', (size_t)(end - line))) != NULL) {
            *nl = '\0';
            if (nl > line && put_row(p, line, nl, columns) != 0) rc = -1;
            line = nl + 1;
        }
        /* The unfinished line moves to the front of the block, and the next read appends to it. */
        kept = (size_t)(end - line);
        if (kept > LINE_MAX_BYTES) kept = 0; /* a line too long for the block is dropped */
        memmove(p->block, line, kept);
    }
    /* Output that ends without a newline still yields its last row. */
    if (rc == 0 && kept > 0) {
        p->block[kept] = '\0';
        rc = put_row(p, p->block, p->block + kept, columns);
    }
    /* Closed before the wait: after an early stop, a command blocked on a full pipe would
       otherwise never exit. */
    close(out[0]);
    if (pid > 0) waitpid(pid, &status, 0);
    if (rc == 0 && room(p, 32) != 0) rc = -1;
    if (rc != 0) return -1;
    put(p, "</attrGroup></dataResponse>\n", 28);
    /* write may take only part of the buffer, so the loop resumes at the first unsent byte. */
    for (size_t sent = 0; sent < p->len;) {
        ssize_t n = write(fd, p->out + sent, p->len - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += (size_t)n;
    }
    return 0;
}

/* Leaves the struct zeroed, so it can be used or freed again. */
void warm_provider_free(struct warm_provider* p) {
    free(p->out);
    free(p->block);
    p->out = p->block = NULL;
    p->len = p->cap = 0;
}
