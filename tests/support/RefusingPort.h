/*
 * RefusingPort: a TCP port of 127.0.0.1 where every connect is refused, for as long as the
 * object lives.
 *
 * It holds a socket bound to an ephemeral port that never listens. A connect to that port is
 * answered with a reset (ECONNREFUSED), and no other socket can bind the port meanwhile: the
 * socket sets neither SO_REUSEADDR nor SO_REUSEPORT, so no bind can share it, and a client's
 * own ephemeral source port is never this one, so it cannot connect to itself either. A port
 * that was free a moment ago, or a fixed one such as 1 or 65535, promises none of that: a
 * second copy of the suite or any other program may be listening there by the time the test
 * connects.
 *
 * Nothing throws; ok() says whether the port is held.
 */
#ifndef CPCI_TESTS_SUPPORT_REFUSING_PORT_H_
#define CPCI_TESTS_SUPPORT_REFUSING_PORT_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cpci_test {

class RefusingPort {
  public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error_ = errno;
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    // Releases the port.
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // True when the port is held; otherwise error() gives the errno of the call that failed.
    bool ok() const { return port_ > 0; }
    int error() const { return error_; }
    // The port that refuses; 0 when none is held.
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    int error_ = 0;
};

}  // namespace cpci_test

#endif  // CPCI_TESTS_SUPPORT_REFUSING_PORT_H_
