// The cache file reader: splits cache file lines into the columns of a group and hands each row
// to the client library.
#include "gm_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpci.h"

TRC_UNIT("1.0");

namespace {

// The column values of the row being built. They carry over from one line to the next, so a
// column whose separator is missing keeps the previous row's value.
struct gm_row {
    char col[GM_COLUMNS_MAX][GM_COLUMN_MAX + 1];
};

int refusalCode(gm_pmx_attr_group_e group) {
    switch (group) {
        case GM_EPOCH_ALL:
            return 2;
        case GM_EPOCH:
            return 3;
        case GM_PACKET_REFERENCES:
            return 4;
    }
    return 5;
}

const char* refusalText(gm_pmx_attr_group_e group) {
    switch (group) {
        case GM_EPOCH_ALL:
            return "Error setting attribute Epoch_All values";
        case GM_EPOCH:
            return "Error setting Epoch attribute values";
        case GM_PACKET_REFERENCES:
            return "Error setting Pkt_Refs attribute values";
    }
    return "Error setting attribute values";
}

bool validGroup(gm_pmx_attr_group_e group) {
    return group == GM_EPOCH_ALL || group == GM_EPOCH || group == GM_PACKET_REFERENCES;
}

// Hands the no-data row: `count` values, all empty but the last, which is "2".
int handNoDataRow(const char* requestID, int count) {
    const char* values[GM_COLUMNS_MAX + 1];
    for (int i = 0; i < count - 1; ++i) values[i] = "";
    values[count - 1] = "2";
    return cp_SetAttributeValues(values, count, requestID);
}

int sendNoData(const char* requestID, gm_pmx_attr_group_e group, gm_trace t) {
    if (group == GM_EPOCH_ALL) {
        if (handNoDataRow(requestID, 12) == CP_OK) return 0;
        GM_TRACE(t, TRC1_ERROR, "Error setting attribute Epoch_All values");
        return 2;
    }
    return 5;
}

int cacheMissing(const char* requestID, const char* cachePath, gm_pmx_attr_group_e group,
                 gm_trace t) {
    if (group != GM_PACKET_REFERENCES) {
        GM_TRACE(t, TRC1_ERROR, "Cache %s not found", cachePath);
        return 1;
    }
    GM_TRACE(t, TRC1_DETAIL, "Cache %s not found", cachePath);
    if (handNoDataRow(requestID, 13) == CP_OK) return 0;
    GM_TRACE(t, TRC1_DETAIL, "Error setting Pkt_Refs attribute values");
    return 4;
}

void copyCut(char* dst, const char* src, size_t length, int width) {
    size_t n = length < (size_t)width ? length : (size_t)width;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Takes columns 1 to n-1 off the front of `line` and moves *rest past them and their
// separators. Returns whether any separator was found. The line itself is not changed: moving a
// pointer drops a column as sliding the rest of the line to the front would, without the copy.
bool splitLeading(const char* line, const char** rest, gm_row* row, const int* widths, int n) {
    bool assigned = false;
    for (int i = 0; i < n - 1; ++i) {
        const char* sep = strchr(line, ';');
        if (sep == nullptr) break;  // this column and the later ones keep their values
        copyCut(row->col[i], line, (size_t)(sep - line), widths[i]);
        line = sep + 1;
        assigned = true;
    }
    *rest = line;
    return assigned;
}

// The last column: the rest of the line without carriage returns and line feeds, cut to width.
void takeLast(char* dst, const char* rest, int width) {
    int n = 0;
    for (const char* p = rest; *p != '\0' && n < width; ++p) {
        if (*p != '\r' && *p != '\n') dst[n++] = *p;
    }
    dst[n] = '\0';
}

// The refusals of one answer: the first is traced as it happens, the rest are counted and
// traced once at the end, so that an answer the library cannot hold does not write a trace
// line (and a notice from the library) per remaining row.
struct gm_refusals {
    int count;
    bool outOfMemory;  // the library ran out of room for this answer: no further row is handed
};

int handRow(const char* requestID, const gm_row* row, int n, gm_pmx_attr_group_e group,
            gm_refusals* refusals, gm_trace t) {
    const char* values[GM_COLUMNS_MAX + 1];
    int count = 0;
    for (; count < n; ++count) values[count] = row->col[count];
    if (group == GM_PACKET_REFERENCES) values[count++] = "1";
    int rc =
        refusals->outOfMemory ? CP_ERR_NO_MEMORY : cp_SetAttributeValues(values, count, requestID);
    if (rc == CP_OK) return 0;
    // A buffer that ran out of memory refuses every later row of the answer anyway.
    if (rc == CP_ERR_NO_MEMORY) refusals->outOfMemory = true;
    if (refusals->count++ == 0) GM_TRACE(t, TRC1_ERROR, "%s", refusalText(group));
    return refusalCode(group);
}

int readRows(FILE* file, const char* requestID, const int* widths, int n, gm_pmx_attr_group_e group,
             gm_trace t) {
    static_assert(GM_LINE_MAX + 1 == 4096, "the line buffer is 4096 bytes");
    char line[GM_LINE_MAX + 1];
    gm_row row;
    memset(&row, 0, sizeof row);
    gm_refusals refusals = {0, false};
    int result = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        GM_TRACE(t, TRC1_DETAIL, "Parsing line %s", line);
        const char* rest;
        if (!splitLeading(line, &rest, &row, widths, n)) continue;
        takeLast(row.col[n - 1], rest, widths[n - 1]);
        result = handRow(requestID, &row, n, group, &refusals, t);
    }
    if (refusals.count > 1) {
        GM_TRACE(t, TRC1_ERROR, "%s: %d more rows of request %s refused%s", refusalText(group),
                 refusals.count - 1, requestID,
                 refusals.outOfMemory ? " (the library ran out of memory for the answer)" : "");
    }
    return result;
}

// The cache file, opened only when a regular file stands under the name: a symbolic link is
// not followed, and a FIFO, a directory or a device counts as no cache file. O_NONBLOCK keeps a
// planted FIFO from blocking the open; the type is tested on the descriptor opened, so nothing
// can be swapped in between. Null when there is no such file.
FILE* openForReading(const char* path, gm_trace t) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) GM_TRACE(t, TRC1_ERROR, "Cache %s is a symbolic link, ignored", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        GM_TRACE(t, TRC1_ERROR, "Cache %s is not a regular file, ignored", path);
        close(fd);
        return nullptr;
    }
    // Reads of a regular file do not depend on O_NONBLOCK; cleared all the same.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

// The answer code when the file could not be read to its end: the rows read so far are not the
// whole answer, so no group may answer as if they were. Epoch and Epoch_All answer as for a
// cache file that cannot be opened; Packet_References, whose missing file gives a no-data row
// that would look complete, with its failure code.
int readFailedCode(gm_pmx_attr_group_e group) {
    return group == GM_PACKET_REFERENCES ? 4 : 1;
}

bool clampWidths(const int* widths, int count, int* out) {
    if (widths == nullptr || count < 2 || count > GM_COLUMNS_MAX) return false;
    for (int i = 0; i < count; ++i) {
        int w = widths[i];
        out[i] = w < 0 ? 0 : (w > GM_COLUMN_MAX ? GM_COLUMN_MAX : w);
    }
    return true;
}

}  // namespace

int setValsFromCache(char* requestID, char* cachePath, int* widths, int columnCount,
                     gm_pmx_attr_group_e group, bool noData, bool* cacheSeen) {
    TRC_FUNC("ov_client::setValsFromCache");
    gm_trace t = {trc_scope_.block(), trc_scope_.level()};
    if (requestID == nullptr || !validGroup(group)) return TRC_RETURN(5);
    if (noData) return TRC_RETURN(sendNoData(requestID, group, t));
    int w[GM_COLUMNS_MAX];
    if (cachePath == nullptr || !clampWidths(widths, columnCount, w)) return TRC_RETURN(5);
    FILE* file = openForReading(cachePath, t);
    if (file == nullptr) return TRC_RETURN(cacheMissing(requestID, cachePath, group, t));
    if (cacheSeen != nullptr) *cacheSeen = true;
    GM_TRACE(t, TRC1_DETAIL, "Parsing cache %s", cachePath);
    int result = readRows(file, requestID, w, columnCount, group, t);
    if (ferror(file)) {
        GM_TRACE(t, TRC1_ERROR, "I/O error while feof(%s)", cachePath);
        result = readFailedCode(group);
    } else {
        GM_TRACE(t, TRC1_DETAIL, "Cache file was read successfully");
    }
    fclose(file);
    return TRC_RETURN(result);
}

int gm_slide_tail(char* text, unsigned position, long shift) {
    // memmove rather than a byte loop: the reader slides every line once per column.
    if (shift > 0) {
        size_t tail = strlen(text + position) + 1;  // the terminator included
        memmove(text + position + (size_t)shift, text + position, tail);
    } else if (shift < 0) {
        unsigned long magnitude = (unsigned long)(-(shift + 1)) + 1;
        if (magnitude > position) return 0;
        memmove(text + (position - magnitude), text + position, strlen(text + position) + 1);
    }
    return 0;
}
