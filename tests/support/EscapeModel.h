// A byte-by-byte model of how the library escapes a text it writes into an attribute: the
// oracle that tests compare the library's output with.
#ifndef CPCI_TESTS_SUPPORT_ESCAPEMODEL_H_
#define CPCI_TESTS_SUPPORT_ESCAPEMODEL_H_

#include <string>

namespace test_support {

inline std::string xmlEscapeModel(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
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
            case '\t':
                out += "&#9;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace test_support

#endif  // CPCI_TESTS_SUPPORT_ESCAPEMODEL_H_
