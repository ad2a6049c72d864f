/*
 * rows_provider: the C side of the Python pairs, written as examples/minimal_provider.c is
 * (one single-threaded loop on the cp_* interface). It fills the group "Rows" with the 1000
 * rows of 12 values that bench_provider.py answers, made once at start.
 */
#include <cpci.h>
#include <stdio.h>

enum { ROWS = 1000, VALUES = 12 };

static const char ROWS_GROUP[] = "Rows";
static char text[ROWS][VALUES][48];
static const char* rows[ROWS][VALUES];

/* The rows of bench_provider.py's rows(), value for value. */
static void make_rows(void) {
    int i, v;
    for (i = 0; i < ROWS; i++) {
        snprintf(text[i][0], 48, "7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a");
        snprintf(text[i][1], 48, "3c4d5e6f708192a3b4c5d6e7f8091a2b");
        snprintf(text[i][2], 48, "000000%d", 100000 + i);
        snprintf(text[i][3], 48, "000000%d", 99999 + i);
        snprintf(text[i][4], 48, "OPEN");
        snprintf(text[i][5], 48, "%d", i % 500);
        snprintf(text[i][6], 48, "0");
        snprintf(text[i][7], 48, "2026-12-15T06:00:00Z");
        snprintf(text[i][8], 48, "%s", "");
        snprintf(text[i][9], 48, "talven");
        snprintf(text[i][10], 48, "nightly east & west %d", 100000 + i);
        snprintf(text[i][11], 48, "1");
        for (v = 0; v < VALUES; v++) rows[i][v] = text[i][v];
    }
}

int main(void) {
    int rc = cp_OpenConnection();
    if (rc != CP_OK) {
        fprintf(stderr, "rows_provider: %s (%d)\n", cp_ErrorText(rc), rc);
        return 1;
    }
    make_rows();
    cp_RegisterAttrGroup("Rows", 1, ROWS_GROUP);
    cp_RegistrationComplete();
    for (;;) {
        cpRequest* req = NULL;
        int type, i;
        if (cp_WaitForRequest(&req) != CP_OK) {
            cp_FreeRequest(req);
            break;
        }
        type = req->type;
        if (type == CP_COLLECTDATA && req->handle == ROWS_GROUP) {
            for (i = 0; i < ROWS; i++) cp_SetAttributeValues(rows[i], VALUES, req->requestID);
            cp_SendData(req->requestID);
        }
        cp_FreeRequest(req);
        if (type == CP_SHUTDOWN) break;
    }
    cp_CloseConnection();
    return 0;
}
