// The escaping of the reference pipelines that the wire and exec pairs compare against: the
// plainest fast way to write a value into an attribute of the answer.
#ifndef CPCI_BENCH_REFERENCE_H_
#define CPCI_BENCH_REFERENCE_H_

#include <string.h>

#include <string>

namespace cpci_bench {

// Appends `text` escaped for an attribute value, in runs found with strcspn.
inline void appendEscaped(std::string* out, const char* text) {
    for (;;) {
        size_t run = strcspn(text, "&<>\"'\n\t\r");
        out->append(text, run);
        text += run;
        switch (*text) {
            case '\0':
                return;
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '"':
                *out += "&quot;";
                break;
            case '\'':
                *out += "&apos;";
                break;
            case '\t':
                *out += "&#9;";
                break;
            case '\r':
                *out += "&#13;";
                break;
            default:
                *out += "&#10;";
                break;
        }
        ++text;
    }
}

}  // namespace cpci_bench

#endif  // CPCI_BENCH_REFERENCE_H_
