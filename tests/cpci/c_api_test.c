/*
 * The cp_* interface used from C99 through the shared library: the header compiles as C, the
 * functions link by their plain names, and one whole exchange works. The test plays the agent
 * itself on a loopback socket; the kernel's buffers let one thread do both sides.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpci.h"

/* Runs one provider session through the C interface and plays the agent at the other end, all in a
   single thread. Calls made before a connection exist come first and must fail in defined ways.
   Then a loopback listener is opened, and registration, a data request, an event, a subnode
   request and a shutdown pass over it in that order. Each message the library writes must be read
   off the agent socket before the next is checked, since the lines queue there. Failures are
   counted instead of stopping the run, and decide the exit status. */
static int failures = 0;
static int checks = 0;

/* Evaluates the condition exactly once, so calls with side effects can sit inside it. A failure is
   printed and counted, and the test goes on. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++checks;                                                                    \
        if (!(cond)) {                                                               \
            ++failures;                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

/* Reads one line (without its newline) from `fd` into `buf`; returns its length or -1. */
static int readLine(int fd, char* buf, size_t size) {
    size_t n = 0;
    /* Keeps one byte for the terminator: with a size of 4 at most 3 characters are stored, and the
       rest of a longer line stays in the socket for the next call. */
    while (n + 1 < size) {
        char c;
        /* Reading byte by byte never takes anything past the newline, so a following message is
           left intact. */
        ssize_t got = recv(fd, &c, 1, 0);
        /* End of stream and errors both give -1 and drop a partial line, whereas an empty line
           gives 0. */
        if (got <= 0) return -1;
        if (c == '\n') break;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return (int)n;
}

/* Returns 1 only when the whole text went out in one send. MSG_NOSIGNAL turns a closed peer into a
   failed send instead of a SIGPIPE that would end the test. */
static int sendText(int fd, const char* text) {
    size_t len = strlen(text);
    return send(fd, text, len, MSG_NOSIGNAL) == (ssize_t)len;
}

/* The version macros are plain numbers that the preprocessor can compare. */
#if !(CPCI_VERSION_MAJOR >= 1 && CPCI_VERSION_MINOR >= 0 && CPCI_VERSION_PATCH >= 0)
#error "cpci.h carries no usable version"
#endif

/* Compared by address later, so it must be this same array at registration and in the check. */
static const char epochHandle[] = "h-epoch";

int main(void) {
    cpRequest* req = NULL;
    char line[1024];

    /* Before any connection. */
    unsetenv("CP_PORT");
    CHECK(cp_OpenConnection() == CP_ERR_NO_PORT);
    CHECK(cp_RegisterAttrGroup("Epoch", 1, epochHandle) == CP_ERR_STATE);
    CHECK(cp_WaitForRequest(&req) == CP_ERR_STATE);
    /* Even a failed wait hands back a request, which the caller must free before reusing the
       pointer. */
    CHECK(req != NULL && req->type == CP_SHUTDOWN && req->requestID == NULL);
    cp_FreeRequest(req);
    CHECK(cp_WaitForRequestTimeout(&req, 10) == CP_ERR_STATE);
    CHECK(req != NULL && req->type == CP_SHUTDOWN && req->requestID == NULL);
    cp_FreeRequest(req);
    cp_FreeRequest(NULL);
    CHECK(cp_GetShutdownReason() == CP_SHUTDOWN_REASON_NONE);
    CHECK(cp_GetConfigurationProperty("CPCI_C_TEST_UNSET") == NULL);
    CHECK(strstr(cp_ErrorText(CP_ERR_NO_PORT), "CP_PORT") != NULL);
    CHECK(strcmp(cp_ErrorText(-3), "unknown result code -3") == 0);

    /* The agent's listening socket. */
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    /* The zeroed port lets the kernel choose a free one, and getsockname writes it back into addr
       for cp_setPort. */
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    cp_setPort(ntohs(addr.sin_port));
    CHECK(cp_OpenConnection() == CP_OK);
    /* The connection was already completed in the listen backlog, so accepting after the open does
       not deadlock the single thread. */
    int agent = accept(listener, NULL, NULL);
    CHECK(agent >= 0);

    CHECK(cp_RegisterAttrGroup("Epoch", 1, epochHandle) == CP_OK);
    CHECK(cp_RegistrationComplete() == CP_OK);
    CHECK(readLine(agent, line, sizeof line) > 0);
    CHECK(strcmp(line,
                 "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" ver=\"1\"/>"
                 "</attrGroupList></cpciRegister>") == 0);

    /* Nothing sent yet: the timed wait ends empty-handed. */
    CHECK(cp_WaitForRequestTimeout(&req, 20) == CP_TIMEOUT);
    CHECK(req != NULL && req->requestID == NULL);
    cp_FreeRequest(req);
    CHECK(strstr(cp_ErrorText(CP_TIMEOUT), "time") != NULL);

    CHECK(sendText(agent, "<dataRequest id=\"5\"><attrGroup name=\"Epoch\"/></dataRequest>\n"));
    CHECK(cp_WaitForRequestTimeout(&req, 60000) == CP_OK);
    CHECK(req->type == CP_COLLECTDATA);
    CHECK(req->handle == epochHandle);
    CHECK(req->requestID != NULL && strcmp(req->requestID, "5") == 0);
    CHECK(req->shuttingDown == false);
    const char* values[] = {"a", NULL};
    /* One row of two values; the NULL entry is sent as an empty text. */
    CHECK(cp_SetAttributeValues(values, 2, req->requestID) == CP_OK);
    /* The same two values as two rows of one column each. */
    CHECK(cp_SetAttributeRows(values, 1, 2, req->requestID) == CP_OK);
    /* The rows (b&, "") and ("", c) from one block; a block a text short adds nothing. */
    static const char packed[] = "b&\0\0\0c";
    /* The array holds 7 bytes, counting the literal's own terminator: "b&", "", "" and "c", each
       ended by a zero byte, which fill 2 by 2. */
    CHECK(cp_SetAttributeRowsPacked(packed, sizeof packed, 2, 2, req->requestID) == CP_OK);
    /* Without the last byte "c" has no terminator. The request stays usable after the refusal. */
    CHECK(cp_SetAttributeRowsPacked(packed, sizeof packed - 1, 2, 2, req->requestID) ==
          CP_ERR_STATE);
    CHECK(cp_SetAttributeRowsPacked(NULL, 0, 0, 0, req->requestID) == CP_OK);
    CHECK(cp_SendData(req->requestID) == CP_OK);
    /* The first send finished the request, so its id is no longer known. */
    CHECK(cp_SendData(req->requestID) == CP_ERR_NO_REQUEST);
    cp_FreeRequest(req);
    CHECK(readLine(agent, line, sizeof line) > 0);
    CHECK(strcmp(line,
                 "<dataResponse id=\"5\"><attrGroup name=\"Epoch\"><in><al><a v=\"a\"/><a v=\"\"/>"
                 "</al></in><in><al><a v=\"a\"/></al></in><in><al><a v=\"\"/></al></in>"
                 "<in><al><a v=\"b&amp;\"/><a v=\"\"/></al></in>"
                 "<in><al><a v=\"\"/><a v=\"c\"/></al></in></attrGroup></dataResponse>") == 0);

    CHECK(cp_SendEventError(2, epochHandle) == CP_OK);
    CHECK(readLine(agent, line, sizeof line) > 0);
    CHECK(strcmp(line,
                 "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"2\"/></attrGroup>"
                 "</pureEvent>") == 0);

    cpRequestInfo item = {(char*)"N", (char*)"V", NULL, NULL, NULL};
    int number = cp_SendSubnodeRequestWithFilter("Epoch", NULL, &item);
    /* This is 1 << 28, the first number given out. */
    CHECK(number == 268435456);
    /* Takes the subnode request off the socket; left there, it would be read in place of the end
       of stream below. */
    CHECK(readLine(agent, line, sizeof line) > 0);

    CHECK(sendText(agent, "<shutdown/>\n"));
    CHECK(cp_WaitForRequest(&req) == CP_OK);
    CHECK(req->type == CP_SHUTDOWN);
    cp_FreeRequest(req);
    CHECK(cp_GetShutdownReason() == CP_SHUTDOWN_REASON_MESSAGE);
    CHECK(cp_CloseConnection() == CP_OK);
    /* Closing the connection does not reset the recorded reason. */
    CHECK(cp_GetShutdownReason() == CP_SHUTDOWN_REASON_MESSAGE);
    CHECK(readLine(agent, line, sizeof line) == -1); /* the provider closed */
    close(agent);
    close(listener);

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
