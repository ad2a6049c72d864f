// cpci-exec's configuration reader on arbitrary text: it must return errors, never crash, and
// every error must carry a position inside the text.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    cpci_exec::Config config;
    std::vector<cpci_exec::ConfigError> errors;
    bool ok = cpci_exec::parseConfigText(text, "fuzz.toml", &config, &errors);
    if (ok) ok = cpci_exec::checkConfig(config, &errors);
    if (ok != errors.empty()) __builtin_trap();
    for (const cpci_exec::ConfigError& e : errors) {
        if (e.where.file != "fuzz.toml" || e.where.line < 1 || e.message.empty()) __builtin_trap();
    }
    return 0;
}
