// line_agent: the tests' scripted agent (TestAgent) driven through standard input and output,
// so that the Python binding's tests can check the exact lines the library sends.
//
// It prints "PORT <port>" once listening, then reads one command per line:
//   send TEXT      sends TEXT and a newline to the provider; prints "OK" or "FAIL"
//   line           prints "LINE <next line from the provider>", or "TIMEOUT"
//   close          closes the connection (the provider sees a lost agent); prints "OK"
//   peerclose      prints "CLOSED" once the provider has closed its side, or "TIMEOUT"
// End of input ends the program. Waits time out after 30 seconds: a guard, not a measure.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/TestAgent.h"

int main() {
    cpci_test::TestAgent agent;
    const cpci_test::TestAgent::Millis timeout(30000);
    if (!agent.listening()) {
        std::printf("FAIL listening: errno %d\n", agent.listenError());
        return 1;
    }
    std::printf("PORT %d\n", agent.port());
    std::fflush(stdout);
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command.rfind("send ", 0) == 0) {
            bool sent = agent.waitForConnection(timeout) && agent.send(command.substr(5) + "\n");
            std::printf("%s\n", sent ? "OK" : "FAIL");
        } else if (command == "line") {
            std::optional<std::string> line = agent.nextLine(timeout);
            if (line) {
                std::printf("LINE %s\n", line->c_str());
            } else {
                std::printf("TIMEOUT\n");
            }
        } else if (command == "close") {
            agent.closeConnection();
            std::printf("OK\n");
        } else if (command == "peerclose") {
            std::printf("%s\n", agent.waitForPeerClose(timeout) ? "CLOSED" : "TIMEOUT");
        } else {
            std::printf("FAIL unknown command: %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
