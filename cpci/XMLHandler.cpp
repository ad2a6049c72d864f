#include "XMLHandler.h"

#include <stdio.h>
#include <stdlib.h>

XMLHandler::~XMLHandler() {}

void XMLHandler::startElement(const char* name, HashMap* attributes) {}

void XMLHandler::endElement(const char* name) {}

void XMLHandler::characters(const char* text) {}

void XMLHandler::fatalError(const char* message) {}

// The formats come from the parser and hold only %s conversions; the arguments are texts from
// the parsed message, so the buffer is sized by a first formatting pass rather than guessed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void XMLHandler::fatalError(const char* format, const char* arg1, const char* arg2) {
    if (format == nullptr) return;
    if (arg1 == nullptr) arg1 = "";
    if (arg2 == nullptr) arg2 = "";
    int size = snprintf(nullptr, 0, format, arg1, arg2);
    char* buffer = size >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (buffer == nullptr) {
        fatalError(format);
        return;
    }
    snprintf(buffer, static_cast<size_t>(size) + 1, format, arg1, arg2);
    fatalError(static_cast<const char*>(buffer));
    free(buffer);
}
#pragma GCC diagnostic pop

void XMLHandler::fatalError(const char* format, const char* arg) {
    fatalError(format, arg, "");
}
