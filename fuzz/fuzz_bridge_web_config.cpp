// The bridge's web configuration reader on arbitrary text: it returns a result or an error
// naming the file, never crashes, and whatever it accepts is consistent.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "basic_auth.h"
#include "web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bridge::WebConfig config;
    std::string error;
    // Files named in it are looked up in a folder that does not exist.
    const bool ok = bridge::parseWebConfig(text, "fuzz.yml", "/nonexistent-fuzz-dir", &config,
                                           &error);
    if (ok != error.empty()) __builtin_trap();
    if (!ok && error.rfind("fuzz.yml", 0) != 0) __builtin_trap();
    if (ok) {
        if (config.tls.enabled) __builtin_trap();  // no certificate can be read from there
        for (const auto& [user, hash] : config.users) {
            if (!bridge::isBcryptHash(hash) || user.find(':') != std::string::npos) {
                __builtin_trap();
            }
        }
        if (config.rateInterval < 0 || config.rateBurst < 0) __builtin_trap();
    }
    return 0;
}
