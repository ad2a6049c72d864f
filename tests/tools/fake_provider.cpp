// fake_provider: a provider that misbehaves on purpose, for the agent simulator's tests.
// It speaks the protocol with plain sockets (not libcpci), so each fault is exactly the one
// asked for. Usage: fake_provider MODE [ARG]
//   exit N        exits with status N at once, without connecting
//   mute          connects and sends nothing
//   silent        registers, then reads and never answers
//   reply TEXT... registers, answers the first request with the lines TEXT in order, then
//                 serves as "good 0" (so a session that goes on after the answer ends as
//                 soon as the agent shuts down, not at a timeout)
//   reply-gh TEXT...  the same with the groups G and H registered
//   flood         registers, then sends "x" without a line feed until the agent closes
//   late          serves as "good 0", but at the shutdown first sends a data request
//   half TEXT     registers, answers the first request with TEXT without its newline, closes
//   drop          registers, closes the connection at the first request and exits 0
//   good N        registers, answers every data request with one row, every task with rc 0
//                 (the task "ask" first sends a data request of its own and answers rc 0 when
//                 the agent's empty answer arrives); at the shutdown closes and exits with N
//   push ITEM...  registers, then for each ITEM in order sends it as a line; an ITEM
//                 "sleep:MS" waits MS milliseconds instead, "exit:N" closes the connection and
//                 exits with N; after the last ITEM serves as "good 0"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int connectToAgent() {
    const char* port = std::getenv("CP_PORT");
    if (port == nullptr) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

bool sendText(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One line from the agent, without its newline; false at the end of the connection.
bool readLine(int fd, std::string* line) {
    line->clear();
    char c = 0;
    for (;;) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

// The value of attribute `name` in `line`, or "".
std::string attribute(const std::string& line, const std::string& name) {
    std::string key = " " + name + "=\"";
    std::string::size_type at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

int serveGood(int fd, int exitStatus, bool lateRequest = false) {
    std::string line;
    while (readLine(fd, &line)) {
        std::string id = attribute(line, "id");
        if (line.rfind("<dataRequest", 0) == 0) {
            sendText(fd, "<dataResponse id=\"" + id +
                             "\"><attrGroup name=\"G\"><in><al><a v=\"x\"/><a v=\"yy\"/></al>"
                             "</in></attrGroup></dataResponse>\n");
        } else if (line.rfind("<taskRequest", 0) == 0 &&
                   line.find("\"ask\"") != std::string::npos) {
            // Asks the agent for rows first; rc 0 when the empty answer comes back for its id.
            std::string answer;
            sendText(fd, "<dataRequest id=\"268435456\"><attrGroup name=\"G\"/></dataRequest>\n");
            bool ok =
                readLine(fd, &answer) && answer ==
                                             "<dataResponse id=\"268435456\"><attrGroup name=\"G\">"
                                             "</attrGroup></dataResponse>";
            sendText(fd, "<taskResponse id=\"" + id + "\" rc=\"" + (ok ? "0" : "9") + "\"/>\n");
        } else if (line.rfind("<taskRequest", 0) == 0) {
            sendText(fd, "<taskResponse id=\"" + id + "\" rc=\"0\"/>\n");
        } else if (line.rfind("<shutdown", 0) == 0) {
            if (lateRequest)
                sendText(fd, "<dataRequest id=\"5\"><attrGroup name=\"O\"/></dataRequest>\n");
            close(fd);
            return exitStatus;
        }
    }
    return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    std::string arg = argc > 2 ? argv[2] : "";
    if (mode == "exit") return std::atoi(arg.c_str());
    int fd = connectToAgent();
    if (fd < 0) return 100;
    if (mode == "mute") {
        sleep(60);
        return 0;
    }
    sendText(fd, std::string("<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"G\" "
                             "ver=\"1\"/>") +
                     (mode == "reply-gh" ? "<attrGroup name=\"H\" ver=\"1\"/>" : "") +
                     "</attrGroupList></cpciRegister>\n");
    std::string line;
    if (mode == "good") return serveGood(fd, std::atoi(arg.c_str()));
    if (mode == "late") return serveGood(fd, 0, true);
    if (mode == "flood") {
        const std::string block(65536, 'x');
        while (sendText(fd, block)) {
        }
        return 0;
    }
    if (mode == "push") {
        for (int i = 2; i < argc; i++) {
            std::string item = argv[i];
            if (item.rfind("exit:", 0) == 0) {
                close(fd);
                return std::atoi(item.c_str() + 5);
            }
            if (item.rfind("sleep:", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(item.c_str() + 6)));
            } else {
                sendText(fd, item + "\n");
            }
        }
        return serveGood(fd, 0);
    }
    if (mode == "silent") {
        while (readLine(fd, &line)) {
        }
        return 0;
    }
    // Modes that act at the first request.
    while (readLine(fd, &line) && line.rfind("<dataRequest", 0) != 0 &&
           line.rfind("<taskRequest", 0) != 0) {
    }
    if (mode == "reply" || mode == "reply-gh") {
        for (int i = 2; i < argc; i++) sendText(fd, std::string(argv[i]) + "\n");
        return serveGood(fd, 0);
    }
    if (mode == "half") sendText(fd, arg);
    close(fd);
    return mode == "half" || mode == "drop" ? 0 : 101;
}
