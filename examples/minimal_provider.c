/*
 * minimal_provider: the smallest complete provider on libcpci, in C.
 *
 * It fills one attribute group, "Parts", whose rows are (part, site, quantity):
 * - a start notice for "Parts" may carry the filter item SITE; a collection then answers the
 *   rows of that site, or error code 1 when the site is unknown (the site "all" answers every
 *   row);
 * - the task "ping" answers rc 0 with the output line "pong"; the task "event" pushes one row
 *   of "Parts" as an event and answers rc 0 (rc 1 and the library's reason when that fails);
 *   any other task answers rc 1;
 * - a shutdown (or a lost connection) closes the connection and ends with exit status 0.
 *
 * Run it under the agent simulator:
 *   cpci-agent -e 'start Parts SITE=north' -e 'collect Parts' -e 'task ping' -- ./minimal_provider
 */
#include <cpci.h>
#include <stdio.h>
#include <string.h>

/* The group's handle: the library hands it back in every request for the group and compares
 * it by address, so any object that lives until the close will do. */
static const char PARTS[] = "Parts";

static const char* const ROWS[][3] = {
    {"bolt-m6", "north", "1200"},
    {"nut-m6", "north", "950"},
    {"washer-6", "south", "3000"},
};
enum { ROW_COUNT = sizeof ROWS / sizeof ROWS[0] };

/* The SITE filter value of the last start notice; "all" until one names a site. */
static char site[64] = "all";

static void remember_filter(const cpRequest* req) {
    const cpRequestInfo* item;
    for (item = req->requestInfo; item != NULL; item = item->next) {
        if (strcmp(item->name, "SITE") == 0) {
            snprintf(site, sizeof site, "%s", item->value);
        }
    }
}

static void answer_collection(const cpRequest* req) {
    int i, rows = 0;
    for (i = 0; i < ROW_COUNT; i++) {
        if (strcmp(site, "all") == 0 || strcmp(site, ROWS[i][1]) == 0) {
            const char* values[3] = {ROWS[i][0], ROWS[i][1], ROWS[i][2]};
            if (cp_SetAttributeValues(values, 3, req->requestID) == CP_OK) rows++;
        }
    }
    if (rows == 0) {
        cp_SendError(1, req->requestID); /* unknown site: an error answer instead of rows */
    } else {
        cp_SendData(req->requestID);
    }
}

static void answer_task(const cpRequest* req) {
    const char* command = req->taskRequest != NULL ? req->taskRequest : "";
    if (strcmp(command, "ping") == 0) {
        const char* output[] = {"pong"};
        cp_SendTaskRCWithOutput(0, req->requestID, NULL, 0, output, 1);
    } else if (strcmp(command, "event") == 0) {
        const char* values[3] = {"bolt-m6", "north", "0"};
        int rc = cp_SendEventData(values, 3, PARTS);
        const char* output[1];
        output[0] = cp_ErrorText(rc); /* sent only when the event failed */
        cp_SendTaskRCWithOutput(rc == CP_OK ? 0 : 1, req->requestID, NULL, 0, output,
                                rc == CP_OK ? 0 : 1);
    } else {
        const char* output[] = {"unknown task", command};
        cp_SendTaskRCWithOutput(1, req->requestID, NULL, 0, output, 2);
    }
}

int main(void) {
    int rc = cp_OpenConnection();
    if (rc != CP_OK) {
        fprintf(stderr, "minimal_provider: %s (%d)\n", cp_ErrorText(rc), rc);
        return 1;
    }
    cp_RegisterAttrGroup("Parts", 1, PARTS);
    cp_RegistrationComplete();

    for (;;) {
        cpRequest* req = NULL;
        int type;
        if (cp_WaitForRequest(&req) != CP_OK) {
            cp_FreeRequest(req);
            break;
        }
        type = req->type;
        if (type == CP_REQUESTSTARTED && req->handle == PARTS) {
            remember_filter(req);
        } else if (type == CP_COLLECTDATA && req->handle == PARTS) {
            answer_collection(req);
        } else if (type == CP_TASKREQUEST) {
            answer_task(req);
        }
        cp_FreeRequest(req);
        if (type == CP_SHUTDOWN) break;
    }
    cp_CloseConnection();
    return 0;
}
