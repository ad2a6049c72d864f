// A bridge web server over the fake backend, for the tests and benchmarks that need a process
// of its own (curl, Prometheus, hostile clients, node_exporter comparisons).
//
//   web_fixture_server [--listen ADDR]... [--web-config FILE] [--rows N] [--slow-ms MS]
//                      [--ports-file FILE] [--threads N] [--per-address N] [--connections N]
//                      [--head-timeout-ms MS] [--text-only] [--watch-web-config]
//                      [--textfile DIR] [--hostile-provider]
//   web_fixture_server --make-hash PASSWORD      prints a bcrypt hash of PASSWORD
//
// --watch-web-config reads the --web-config file again when it changes; --textfile writes
// DIR/cpci_bridge.prom once from a scrape before listening; --hostile-provider adds a provider
// whose name and error are markup (for the landing page).
//
// Writes the bound addresses to --ports-file (one per line, written whole then renamed) once
// it listens, and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "basic_auth.h"
#include "bridge/web_fake_backend.h"
#include "http_server.h"
#include "textfile.h"
#include "web_config.h"

int main(int argc, char** argv) {
    bridge::ServerOptions options;
    options.listenAddresses.clear();
    std::string portsFile, webConfig;
    int rows = 0;
    int64_t slowMs = 0;
    bool watchWebConfig = false, hostile = false;
    std::string textfileDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen")
            options.listenAddresses.push_back(next());
        else if (a == "--web-config")
            webConfig = next();
        else if (a == "--rows")
            rows = std::atoi(next().c_str());
        else if (a == "--slow-ms")
            slowMs = std::atoll(next().c_str());
        else if (a == "--ports-file")
            portsFile = next();
        else if (a == "--threads")
            options.threadsPerListener = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (a == "--per-address")
            options.perAddressLimit = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (a == "--head-timeout-ms")
            options.headTimeoutMs = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (a == "--text-only")
            options.openMetrics = false;
        else if (a == "--watch-web-config")
            watchWebConfig = true;
        else if (a == "--textfile")
            textfileDir = next();
        else if (a == "--hostile-provider")
            hostile = true;
        else if (a == "--make-hash") {
            std::cout << bridge::makeBcryptHash(next(), 10) << "\n";
            return 0;
        } else if (a == "--connections")
            options.connectionLimit = static_cast<unsigned>(std::atoi(next().c_str()));
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    if (options.listenAddresses.empty()) options.listenAddresses.push_back("127.0.0.1:0");
    if (!webConfig.empty()) {
        std::string error;
        if (!bridge::loadWebConfig(webConfig, &options.web, &error)) {
            std::cerr << error << "\n";
            return 2;
        }
    }
    if (watchWebConfig) options.webConfigFile = webConfig;
    options.log = [](const std::string& m) { std::cerr << m << "\n"; };

    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);  // before any thread starts
    signal(SIGPIPE, SIG_IGN);

    bridge_test::FakeBackend backend(rows);
    backend.slowMs = slowMs;
    if (hostile) {
        bridge::ProviderStatus p;
        p.name = "<img src=x onerror=alert(1)>";
        p.state = "backoff";
        p.restarts = 3;
        p.lastError = "</td></tr></table><script>document.title='owned'</script>";
        backend.extraProviders.push_back(p);
    }
    if (!textfileDir.empty()) {
        std::shared_ptr<const bridge::Snapshot> snapshot;
        backend.scrape(bridge::Selection{}, INT64_MAX / 2,
                       [&](std::shared_ptr<const bridge::Snapshot> s) { snapshot = s; });
        std::string error;
        if (!snapshot || !bridge::writeTextfile(textfileDir, *snapshot, options.naming, &error)) {
            std::cerr << "textfile: " << error << "\n";
            return 1;
        }
    }
    bridge::WebServer server(&backend, options);
    std::string error;
    if (!server.start(&error)) {
        std::cerr << error << "\n";
        return 1;
    }
    if (!portsFile.empty()) {
        const std::string tmp = portsFile + ".tmp";
        {
            std::ofstream out(tmp);
            for (const std::string& b : server.boundAddresses()) out << b << "\n";
        }
        std::rename(tmp.c_str(), portsFile.c_str());
    }
    int sig = 0;
    sigwait(&stopSet, &sig);
    server.stop();
    return 0;
}
