// A small blocking HTTP/1.1 client for the serving side's tests: one request per connection,
// from a chosen local address, with a time limit.
#ifndef CPCI_TESTS_BRIDGE_WEB_HTTP_CLIENT_H_
#define CPCI_TESTS_BRIDGE_WEB_HTTP_CLIENT_H_

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bridge_test {

struct HttpResult {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The name must be given in lower case, as parseResponse stores it. A missing header and an
    // empty one both give an empty string.
    std::string header(const std::string& lowerName) const {
        const auto f = headers.find(lowerName);
        return f == headers.end() ? std::string() : f->second;
    }
};

// A connected TCP socket to "host:port" / "[v6]:port", bound first to `from` when given; -1 on
// failure.
inline int connectTo(const std::string& address, const std::string& from = "") {
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        // For "[::1]:8080" close is 4, so the host is the 3 characters from position 1 and the
        // port starts at position 6, past the bracket and the colon.
        const std::size_t close = address.find(']');
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const std::size_t colon = address.rfind(':');
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    addrinfo hints{};
    // The family stays unspecified, so IPv4 and IPv6 both resolve. Just the first address found is
    // tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !from.empty()) {
        // The local address is IPv4, so `from` goes with an IPv4 target. The port stays 0, which
        // lets the kernel choose one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            freeaddrinfo(res);
            return -1;
        }
    }
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take just a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes or `timeoutMs` passes without data.
inline std::string readAll(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait and starts again after each piece of data, so the whole
        // read can take longer. A timeout, an error and a normal close all return what has arrived
        // so far.
        if (poll(&p, 1, timeoutMs) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline HttpResult parseResponse(const std::string& raw) {
    HttpResult r;
    const std::size_t end = raw.find("\r\n\r\n");
    // Without the expected start or the blank line that ends the headers, the result keeps status
    // 0.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
    // The prefix is 9 characters long and atoi stops at the next space, so "HTTP/1.1 404 Not
    // Found" gives 404.
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        // The last header's line end is the first half of the blank-line mark at `end`, so it is
        // found too; pos then becomes end + 2 and the loop stops.
        const std::size_t eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value.
        r.headers[name] = value;
    }
    // The body is kept as received: a chunked one still has its chunk sizes in it, and a
    // compressed one needs gunzip().
    r.body = raw.substr(end + 4);
    return r;
}

inline HttpResult http(const std::string& address, const std::string& method,
                       const std::string& path, const std::vector<std::string>& headers = {},
                       const std::string& body = "", const std::string& from = "",
                       int timeoutMs = 15000) {
    const int fd = connectTo(address, from);
    if (fd < 0) return HttpResult();
    // Connection: close makes the server end the connection after its answer, which is how readAll
    // knows that it is done; otherwise it would wait for the timeout.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    sendAll(fd, req);
    const std::string raw = readAll(fd, timeoutMs);
    close(fd);
    return parseResponse(raw);
}

inline HttpResult get(const std::string& address, const std::string& path,
                      const std::vector<std::string>& headers = {}) {
    return http(address, "GET", path, headers);
}

inline std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 15 is the largest window and adding 16 makes zlib accept the gzip format alone, so a plain
    // zlib stream fails.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Each pass yields up to 64 KiB. Truncated input ends in Z_BUF_ERROR once no progress is
    // possible, and the partial output is then dropped for an empty string.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "";
}

}  // namespace bridge_test

#endif  // CPCI_TESTS_BRIDGE_WEB_HTTP_CLIENT_H_
