// Feeds arbitrary cache file contents through the cache file reader for one of the provider's
// groups (the first byte of the input picks it), with the real client library answering over
// a loopback connection held open for the whole process. Each answer is parsed back with the
// library's own parser and message interpreter and compared with a plain model of the reader:
// the file is read in pieces of up to 4095 bytes that end at a newline; a piece holding a ";"
// before any NUL byte is a row; columns 1 to n-1 end at their ";" (a missing one keeps the
// previous row's value), column n is the rest without carriage returns and line feeds; every
// column is cut to its width.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientRequestXMLHandler.h"
#include "List.h"
#include "Parser.h"
#include "cpci.h"
#include "gm_cycle.h"
#include "gm_reader.h"

namespace {

using Row = std::vector<std::string>;

int agentFd = -1;
std::string pending;  // bytes from the library not yet split into lines
std::string cachePath;
long nextId = 0;

bool sendAll(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = send(agentFd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += (size_t)n;
    }
    return true;
}

// The next line from the library, without its newline.
std::string readLine() {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char chunk[65536];
        ssize_t n = recv(agentFd, chunk, sizeof chunk, 0);
        if (n <= 0) abort();
        pending.append(chunk, (size_t)n);
    }
}

void openSession() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        abort();
    }
    cp_setPort(ntohs(a.sin_port));
    if (cp_OpenConnection() != CP_OK) abort();
    agentFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (agentFd < 0) abort();
    cp_RegisterAttrGroup("Epoch", 1, gm_handle_epoch);
    cp_RegisterAttrGroup("Epoch_All", 1, gm_handle_epoch_all);
    cp_RegisterAttrGroup("Packet_References", 1, gm_handle_pkt_refs);
    if (cp_RegistrationComplete() != CP_OK) abort();
    readLine();  // the registration
    static char dir[] = "/tmp/fuzz_cache_reader.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    cachePath = std::string(dir) + "/cache.log";
    atexit([] {
        unlink(cachePath.c_str());
        rmdir(dir);
    });
}

std::vector<Row> model(const std::string& content, const gm_group_def& def) {
    std::vector<Row> rows;
    std::string cols[GM_COLUMNS_MAX];
    const int n = def.columns;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = at;
        while (end < content.size() && end - at < GM_LINE_MAX && content[end] != '\n') end++;
        if (end < content.size() && content[end] == '\n' && end - at < GM_LINE_MAX) end++;
        std::string piece = content.substr(at, end - at);
        at = end;
        piece = piece.substr(0, strnlen(piece.c_str(), piece.size()));  // C string: up to a NUL
        if (piece.find(';') == std::string::npos) continue;
        size_t p = 0;
        for (int i = 0; i < n - 1; ++i) {
            size_t sep = piece.find(';', p);
            if (sep == std::string::npos) break;
            cols[i] = piece.substr(p, sep - p).substr(0, (size_t)def.widths[i]);
            p = sep + 1;
        }
        std::string last;
        for (size_t k = p; k < piece.size() && last.size() < (size_t)def.widths[n - 1]; ++k) {
            if (piece[k] != '\r' && piece[k] != '\n') last += piece[k];
        }
        cols[n - 1] = last;
        Row row(cols, cols + n);
        if (def.group == GM_PACKET_REFERENCES) row.push_back("1");
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> parseAnswer(const std::string& line, const std::string& id) {
    std::string text = line;
    ClientRequestXMLHandler handler;
    Parser parser(&handler);
    if (!parser.parse(&text[0]) || !handler.isDataResponse()) abort();
    if (handler.getRequestID() == nullptr || id != handler.getRequestID()) abort();
    std::vector<Row> rows;
    for (const cpResponseRow* values = handler.getResponseRows(); values != nullptr;
         values = values->next) {
        Row row;
        for (int v = 0; v < values->valueCount; ++v) row.push_back(values->values[v]);
        rows.push_back(row);
    }
    return rows;
}

void runGroup(const std::string& content, const char* handle) {
    const gm_group_def* def = gm_find_group(handle);
    std::string id = std::to_string(++nextId);
    if (!sendAll("<dataRequest id=\"" + id + "\"><attrGroup name=\"" +
                 (def->group == GM_EPOCH_ALL ? "Epoch_All"
                  : def->group == GM_EPOCH   ? "Epoch"
                                             : "Packet_References") +
                 "\"/></dataRequest>\n")) {
        abort();
    }
    cpRequest* request = nullptr;
    if (cp_WaitForRequest(&request) != CP_OK || request->type != CP_COLLECTDATA) abort();
    int widths[GM_COLUMNS_MAX];
    memcpy(widths, def->widths, sizeof widths);
    bool seen = false;
    int rc = setValsFromCache(request->requestID, &cachePath[0], widths, def->columns, def->group,
                              false, &seen);
    if (rc != 0 || !seen) abort();
    if (cp_SendData(request->requestID) != CP_OK) abort();
    cp_FreeRequest(request);
    if (parseAnswer(readLine(), id) != model(content, *def)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PXV_TRACE", "none", 1);
    openSession();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the group, the rest is the file.
    if (size == 0) return 0;
    const char* const handles[] = {gm_handle_epoch, gm_handle_epoch_all, gm_handle_pkt_refs};
    std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    FILE* f = fopen(cachePath.c_str(), "wb");
    if (f == nullptr || fwrite(content.data(), 1, content.size(), f) != content.size()) abort();
    fclose(f);
    runGroup(content, handles[data[0] % 3]);
    return 0;
}
