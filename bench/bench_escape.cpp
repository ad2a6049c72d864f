// Escaping of attribute values: substituteEntities against a plain character-by-character
// escape into a fresh std::string, on the values of a typical row and on dense markup.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CPCI.h"
#include "bench_pairs.h"

namespace {

// The 12 values of a typical Epoch_All row: one of them holds one character to escape.
const std::vector<std::string> kTypical = {"7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a",
                                           "3c4d5e6f708192a3b4c5d6e7f8091a2b",
                                           "000000001041",
                                           "000000001040",
                                           "CLSD",
                                           "412",
                                           "0",
                                           "2026-12-14T06:00:00Z",
                                           "2026-12-15T06:00:00Z",
                                           "talven",
                                           "nightly east & west 1041",
                                           "1"};

// Values where about every third character must be escaped.
const std::vector<std::string> kDense = {"<a href=\"x\">Tom & Jerry's</a>",
                                         "if (a < b && c > d) say \"it's 'odd'\"\n",
                                         "&&&<<<>>>\"\"\"'''\n\n\n", "x<y>z&w\"v'u\nt"};

std::string plainEscape(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                out += *p;
        }
    }
    return out;
}

// Each side escapes every value of the set once.
bool substituteAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) {
        char* escaped = nullptr;
        substituteEntities(v.c_str(), &escaped);
        benchmark::DoNotOptimize(escaped);
        free(escaped);
    }
    return true;
}

bool plainAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) {
        std::string escaped = plainEscape(v.c_str());
        benchmark::DoNotOptimize(escaped.data());
    }
    return true;
}

void registerSet(const char* name, const std::vector<std::string>* values, double minSpeed,
                 const char* goal) {
    cpci_bench::registerPaired(
        std::string("escape/") + name + "/substituteEntities_vs_plain_std_string",
        [values](benchmark::State& state) {
            cpci_bench::pairedLoop(
                state, 1000, [&] { return substituteAll(*values); },
                [&] { return plainAll(*values); });
        },
        minSpeed, goal);
}

bool registerAll() {
    registerSet("typicalRow", &kTypical, 5.0, ">= 5x faster");
    registerSet("dense", &kDense, 0, "(none)");
    return true;
}

const bool registered = registerAll();

}  // namespace
