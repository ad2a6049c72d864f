// The shared table of escaping cases (escape_cases.tsv), read for the C and C++ tests.
#ifndef CPCI_TESTS_AGENT_ESCAPE_CASES_H_
#define CPCI_TESTS_AGENT_ESCAPE_CASES_H_

#include <fstream>
#include <string>
#include <vector>

namespace agent_test {

struct EscapeCase {
    std::string name;
    std::string value;
    std::string expected;
};

// The bytes a field of the table stands for: \t \n \r \0 \\ and \xHH, the rest as it is.
inline std::string unescapeField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); i++) {
        if (field[i] != '\\' || i + 1 >= field.size()) {
            out += field[i];
            continue;
        }
        char c = field[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == '0') {
            out += '\0';
        } else if (c == 'x' && i + 2 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;  // \\ and anything else: the character itself
        }
    }
    return out;
}

// Every case of the table; empty when it cannot be read. A line that is no case (not three
// fields) is counted in *badLines.
inline std::vector<EscapeCase> readEscapeCases(const char* path, int* badLines) {
    *badLines = 0;
    std::vector<EscapeCase> cases;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t a = line.find('\t');
        std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos) {
            ++*badLines;
            continue;
        }
        cases.push_back({line.substr(0, a), unescapeField(line.substr(a + 1, b - a - 1)),
                         unescapeField(line.substr(b + 1))});
    }
    return cases;
}

}  // namespace agent_test

#endif  // CPCI_TESTS_AGENT_ESCAPE_CASES_H_
