// Connection and registration: opening the connection to the agent, registering attribute
// groups, the registration message, the close, and the lookup of a group by its handle.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CPCI.h"

TRC_UNIT("1.0");

namespace {

const char AGENT_ADDRESS[] = "127.0.0.1";
const int MIN_INITIAL_STRING_SIZE = 256;
const int MAX_MESSAGE_LIMIT = 1 << 30;  // the largest cap on a received message (1 GiB)

// Reads a setting of this library's own written as decimal digits alone (no sign, no blanks,
// no unit) whose value lies in 1..max. False for anything else, leaving *value unchanged: an
// out-of-range number must not wrap around to some other value.
bool parseSetting(const char* text, long max, int* value) {
    long number = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        if (number > max) return false;
    }
    if (p == text || *p != '\0' || number < 1) return false;
    *value = static_cast<int>(number);
    return true;
}

bool isPortNumber(int value) {
    return value >= 1 && value <= 65535;
}

// Reads the agent's port as atoi reads a number, the form agents and scripts rely on: leading
// white space, an optional sign, then the decimal digits, whatever follows them ignored; no
// digits read as 0. True with *port set when the result lies in 1..65535. False otherwise,
// leaving *port unchanged, so that an out-of-range number never wraps onto another port. Unlike
// atoi it cannot overflow: a long run of digits is simply out of range.
bool parsePort(const char* text, int* port) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long number = 0;
    for (; isdigit(*p); ++p) {
        if (number <= 65535) number = number * 10 + (*p - '0');
    }
    if (negative) number = -number;
    if (number < 1 || number > 65535) return false;
    *port = static_cast<int>(number);
    return true;
}

// The value of the first entry of `properties` that begins with `prefix`, or null.
const char* findProperty(char** properties, int count, const char* prefix) {
    size_t n = strlen(prefix);
    for (int i = 0; i < count; ++i) {
        if (properties[i] != nullptr && strncmp(properties[i], prefix, n) == 0) {
            return properties[i] + n;
        }
    }
    return nullptr;
}

void freeKeyOnly(const char* key, const void*, void*) {
    free(const_cast<char*>(key));
}

// Releases one registration record: the key, the name, the record. The response buffers are
// gone already (releaseAllResponseBuffers).
void freeGroupRecord(const char*, const void* value, void*) {
    attrGroup* group = static_cast<attrGroup*>(const_cast<void*>(value));
    pthread_setspecific(group->bufferKey, nullptr);
    pthread_key_delete(group->bufferKey);
    free(group->name);
    free(group);
}

// The cap on one received message: the "CP_MAX_MESSAGE_SIZE=" entry of the property list (a
// provider that sets it in its code knows its own messages), else the environment variable,
// else the default. A value that is not a number of bytes from 1 to MAX_MESSAGE_LIMIT is
// ignored with an error trace, and the cap stays what it would be without it.
int messageLimit(pxv_trace::Scope& trc_scope_, char** properties, int count) {
    int limit = MessageFramer::DEFAULT_LIMIT;
    const char* fromEnv = getenv("CP_MAX_MESSAGE_SIZE");
    if (fromEnv != nullptr && !parseSetting(fromEnv, MAX_MESSAGE_LIMIT, &limit)) {
        TRC_PRINT(TRC1_ERROR,
                  "CP_MAX_MESSAGE_SIZE \"%s\" is not a number of bytes from 1 to %d, ignored",
                  fromEnv, MAX_MESSAGE_LIMIT);
    }
    const char* fromList = properties != nullptr && count > 0
                               ? findProperty(properties, count, "CP_MAX_MESSAGE_SIZE=")
                               : nullptr;
    if (fromList != nullptr && !parseSetting(fromList, MAX_MESSAGE_LIMIT, &limit)) {
        TRC_PRINT(TRC1_ERROR,
                  "CP_MAX_MESSAGE_SIZE= entry \"%s\" is not a number of bytes from 1 to %d, "
                  "ignored",
                  fromList, MAX_MESSAGE_LIMIT);
    }
    if (limit != MessageFramer::DEFAULT_LIMIT) {
        TRC_PRINT(TRC1_STATE, "Messages larger than %d bytes are discarded", limit);
    }
    return limit;
}

}  // namespace

void cp_setPort(int newPort) {
    TRC_FUNC("cp_setPort");
    // Checked at the open, as a port from the environment is: an int outside 1..65535 must not
    // wrap around to another port.
    port = newPort;
    portSetByCaller = true;
}

int cp_OpenConnection(void) {
    return cp_OpenConnectionWithProperties(nullptr, 0);
}

int cp_OpenConnectionWithProperties(char** properties, int count) {
    TRC_FUNC("cp_OpenConnectionWithProperties");
    bool haveList = properties != nullptr && count > 0;
    if (portSetByCaller && !isPortNumber(port)) {
        TRC_PRINT(TRC1_ERROR, "Port %d given to cp_setPort is not a port number from 1 to 65535",
                  port);
        return TRC_RETURN(CP_ERR_NO_PORT);
    }
    if (port == -1) {
        const char* fromEnv = getenv("CP_PORT");
        if (fromEnv != nullptr) {
            if (!parsePort(fromEnv, &port)) {
                TRC_PRINT(TRC1_ERROR, "CP_PORT \"%s\" is not a port number from 1 to 65535",
                          fromEnv);
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
        } else if (haveList) {
            const char* fromList = findProperty(properties, count, "CP_PORT=");
            if (fromList == nullptr) {
                TRC_ALWAYS("CP_PORT not found in the proerties list");
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
            if (!parsePort(fromList, &port)) {
                TRC_PRINT(TRC1_ERROR, "CP_PORT= entry \"%s\" is not a port number from 1 to 65535",
                          fromList);
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
        } else {
            TRC_ALWAYS("CP_PORT not found in the environment");
            return TRC_RETURN(CP_ERR_NO_PORT);
        }
    }
    if (haveList && findProperty(properties, count, "CP_MULTITHREADED=") != nullptr) {
        multiThreaded = true;
        TRC_ALWAYS("Custom provider is multiThreaded.");
    }
    // Also after a failed open, whose tables and socket object are still in place.
    if (state != CLOSED_STATE || clientSocket || agHash || outstandingRequests) {
        cp_CloseConnection();
    }
    shutdownReason = CP_SHUTDOWN_REASON_NONE;

    agHash = new (std::nothrow) HashMap();
    outstandingRequests = new (std::nothrow) HashMap();
    clientSocket = new (std::nothrow) ClientSocket(port, AGENT_ADDRESS);
    int result;
    // A table whose bucket array could not be had stores nothing: registrations and requests
    // would be lost one by one, so it counts as no table.
    if (agHash == nullptr || outstandingRequests == nullptr || clientSocket == nullptr ||
        agHash->getBucketCount() == 0 || outstandingRequests->getBucketCount() == 0) {
        TRC_PRINT(TRC1_ERROR, "No memory for the connection");
        result = CP_ERR_NO_MEMORY;
    } else {
        clientSocket->setMessageLimit(messageLimit(trc_scope_, properties, count));
        result = clientSocket->open() ? CP_OK : CP_ERR_CONNECT;
        if (result == CP_OK) state = OPEN_SOCKET_STATE;
    }

    const char* size = OSL1_GetEnv("CDP_CPCI_INITIAL_SIZE", 0);
    if (size != nullptr) initial_string_size = atoi(size);
    if (initial_string_size < MIN_INITIAL_STRING_SIZE) {
        initial_string_size = MIN_INITIAL_STRING_SIZE;
    }
    return TRC_RETURN(result);
}

int cp_RegisterAttrGroup(const char* name, int version, const void* handle) {
    TRC_FUNC("cp_RegisterAttrGroup");
    if (state != OPEN_SOCKET_STATE) {
        TRC_PRINT(TRC1_ERROR,
                  "Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.",
                  OPEN_SOCKET_STATE, state);
        return TRC_RETURN(CP_ERR_STATE);
    }
    if (name == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Attribute group name is null.");
        return TRC_RETURN(CP_ERR_STATE);
    }
    // A second registration of a name updates the record in place: the table keeps the first
    // record's name as its key, so that record has to stay.
    attrGroup* existing = static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
    if (existing != nullptr) {
        existing->version = version;
        existing->handle = handle;
        return TRC_RETURN(CP_OK);
    }
    attrGroup* group = static_cast<attrGroup*>(malloc(sizeof(attrGroup)));
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "malloc failed for creating AGPTR.");
        return TRC_RETURN(CP_ERR_STATE);
    }
    group->name = strdup(name);
    if (group->name == nullptr) {
        TRC_PRINT(TRC1_ERROR, "strdup failed for agPtr->name.");
        free(group);
        return TRC_RETURN(CP_ERR_STATE);
    }
    group->version = version;
    group->handle = handle;
    int keyError = pthread_key_create(&group->bufferKey, nullptr);
    if (keyError != 0) {
        // Each group holds a key of its own for its threads' response buffers; the keys of a
        // process are few (PTHREAD_KEYS_MAX), so a provider with very many groups runs out.
        if (keyError == EAGAIN) {
            TRC_PRINT(TRC1_ERROR,
                      "No thread-specific key is left for attribute group %s (%d groups "
                      "registered): the process's limit of keys is reached.",
                      name, agHash->getCount());
        } else {
            TRC_PRINT(TRC1_ERROR, "pthread_key_create failed for agPtr->bufferKey.");
        }
        free(group->name);
        free(group);
        return TRC_RETURN(keyError == EAGAIN ? CP_ERR_NO_KEY : CP_ERR_STATE);
    }
    agHash->put(group->name, group);
    if (agHash->get(group->name) != group) {
        TRC_PRINT(TRC1_ERROR, "No memory to register attribute group %s.", name);
        pthread_key_delete(group->bufferKey);
        free(group->name);
        free(group);
        return TRC_RETURN(CP_ERR_STATE);
    }
    return TRC_RETURN(CP_OK);
}

int cp_RegistrationComplete(void) {
    TRC_FUNC("cp_RegistrationComplete");
    if (state != OPEN_SOCKET_STATE) {
        TRC_PRINT(TRC1_ERROR,
                  "Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.",
                  OPEN_SOCKET_STATE, state);
        return TRC_RETURN(CP_ERR_STATE);
    }
    PXV::String message(MESSAGE_SIZE);
    message.append("<cpciRegister ver=\"");
    message.appendItoa(CPCI_PROTOCOL_VERSION);
    message.append("\"");
    if (multiThreaded) message.append(" threaded=\"1\"");
    message.append("><attrGroupList>");
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        const attrGroup* group = static_cast<const attrGroup*>(it.getData());
        message.append("<attrGroup name=\"");
        message.append(group->name);  // as registered: the caller gives valid attribute text
        message.append("\" ver=\"");
        message.appendItoa(group->version);
        message.append("\"/>");
    }
    message.append("</attrGroupList></cpciRegister>\n");
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    state = REG_COMPLETE_STATE;
    return TRC_RETURN(result);
}

int cp_CloseConnection(void) {
    TRC_FUNC("cp_CloseConnection");
    stopWaiters();
    if (clientSocket != nullptr) clientSocket->closeSocket();
    delete clientSocket;
    clientSocket = nullptr;
    if (outstandingRequests != nullptr) {
        OSL1_GetLock(&outstandingReqHashLock);
        // The values are group records or the keys themselves: only the keys are freed.
        outstandingRequests->foreach (freeKeyOnly, nullptr);
        delete outstandingRequests;
        outstandingRequests = nullptr;
        OSL1_ReleaseLock(&outstandingReqHashLock);
    }
    // The runtime leaves a destroyed lock zero-filled, so the next open can take it again.
    OSL1_DestroyLock(&outstandingReqHashLock);
    // Every thread's buffers, not only the closing thread's: a thread of a pool that outlives
    // the connection would keep them for good once the keys are gone.
    releaseAllResponseBuffers();
    if (agHash != nullptr) {
        agHash->foreach (freeGroupRecord, nullptr);
        delete agHash;
        agHash = nullptr;
    }
    return TRC_RETURN(CP_OK);
}

const char* getAttrGroup(const void* handle) {
    if (agHash == nullptr) return nullptr;
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        const attrGroup* group = static_cast<const attrGroup*>(it.getData());
        if (group->handle == handle) return group->name;
    }
    return nullptr;
}
