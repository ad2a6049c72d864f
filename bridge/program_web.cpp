// cpci-bridge's glue to the serving side: the listen addresses, the web configuration and the
// HTTP server.
#include <cstdlib>

#include "program.h"

namespace bridge {
namespace {

// HOST:PORT with a numeric port from 1 to 65535; HOST may be empty (every address), a name,
// an IPv4 address or an IPv6 address in brackets.
bool validListen(const std::string& a, std::string* why) {
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) {
        *why = "listen address \"" + a + "\" has no port (HOST:PORT)";
        return false;
    }
    std::string port = a.substr(colon + 1);
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
        *why = "listen address \"" + a + "\": the port must be a number from 1 to 65535";
        return false;
    }
    std::string host = a.substr(0, colon);
    if (!host.empty() && host[0] == '[' && host.back() != ']') {
        *why = "listen address \"" + a + "\": an IPv6 address goes in brackets";
        return false;
    }
    return true;
}

}  // namespace

bool checkWebSide(const std::vector<std::string>& listen, const std::string& webConfig,
                  std::string* error) {
    for (const std::string& a : listen)
        if (!validListen(a, error)) return false;
    if (!webConfig.empty()) {
        *error = "the web configuration file is not supported by this build";
        return false;
    }
    return true;
}

bool startWebSide(const std::vector<std::string>&, const std::string&, Backend*, const Settings&,
                  std::unique_ptr<WebSide>*, std::string* error) {
    *error = "this build has no HTTP server";
    return false;
}

}  // namespace bridge
