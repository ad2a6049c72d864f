// Message parsing: the Parser with a handler that only counts events, and the Parser with the
// request intake's ClientRequestXMLHandler, against expat (a counting handler) and pugixml's
// in-place parse into a document. Every side parses a fresh copy of the message with fresh
// parser objects, so that the parsers meet on equal terms. (The request intake keeps one Parser
// per waiting thread and makes only the handler afresh; the intake pair in bench_wire.cpp shows
// what that costs.)
#include <benchmark/benchmark.h>
#include <expat.h>
#include <string.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "ClientRequestXMLHandler.h"
#include "Parser.h"
#include "bench_handler.h"
#include "bench_pairs.h"
#include "bench_shapes.h"

namespace {

using cpci_bench::CountingHandler;
using cpci_bench::Shape;
using cpci_bench::shapes;

// One parse of a fresh copy of the message by each side; false when the parse failed.
bool withParser(const Shape& shape, std::vector<char>* buffer) {
    memcpy(buffer->data(), shape.text.c_str(), shape.text.size() + 1);
    CountingHandler handler;
    Parser parser(&handler);
    bool ok = parser.parse(buffer->data()) && !handler.failed;
    benchmark::DoNotOptimize(handler.events);
    return ok;
}

bool withHandler(const Shape& shape, std::vector<char>* buffer) {
    memcpy(buffer->data(), shape.text.c_str(), shape.text.size() + 1);
    ClientRequestXMLHandler handler;
    Parser parser(&handler);
    bool ok = parser.parse(buffer->data());
    benchmark::DoNotOptimize(handler.getAttrGroup());
    return ok;
}

void XMLCALL expatStart(void* data, const XML_Char*, const XML_Char** attributes) {
    long* events = static_cast<long*>(data);
    ++*events;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) ++*events;
}
void XMLCALL expatEnd(void* data, const XML_Char*) {
    ++*static_cast<long*>(data);
}
void XMLCALL expatText(void* data, const XML_Char*, int) {
    ++*static_cast<long*>(data);
}

bool withExpat(const Shape& shape, std::vector<char>* buffer) {
    memcpy(buffer->data(), shape.text.c_str(), shape.text.size() + 1);
    long events = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(parser, expatStart, expatEnd);
    XML_SetCharacterDataHandler(parser, expatText);
    bool ok = XML_Parse(parser, buffer->data(), (int)shape.text.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(events);
    return ok;
}

bool withPugixml(const Shape& shape, std::vector<char>* buffer) {
    memcpy(buffer->data(), shape.text.c_str(), shape.text.size() + 1);
    pugi::xml_document document;
    pugi::xml_parse_result result = document.load_buffer_inplace(
        buffer->data(), shape.text.size(), pugi::parse_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(document.first_child().name());
    return (bool)result;
}

using Side = bool (*)(const Shape&, std::vector<char>*);

void registerPair(const Shape& shape, const char* oursName, Side ours, const char* anchorName,
                  Side anchor, double minSpeed, const char* goal) {
    const Shape* s = &shape;
    int batch = (int)(100000 / shape.text.size()) + 1;  // batches of about 100 KB of messages
    cpci_bench::registerPaired(
        std::string("parse/") + shape.name + "/" + oursName + "_vs_" + anchorName,
        [s, ours, anchor, batch](benchmark::State& state) {
            std::vector<char> a(s->text.size() + 1), b(s->text.size() + 1);
            cpci_bench::pairedLoop(
                state, batch, [&] { return ours(*s, &a); }, [&] { return anchor(*s, &b); });
        },
        minSpeed, goal);
}

bool registerAll() {
    for (const Shape& s : shapes()) {
        // No goal against pugixml: the handler interface hands every start tag's attributes
        // over in a HashMap, which hashes every name and takes an entry per attribute (a fresh
        // map allocates them) and is emptied after each tag; pugixml hashes and allocates
        // nothing per attribute. Reported to show that bound.
        registerPair(s, "Parser", withParser, "pugixml_inplace", withPugixml, 0,
                     "(none: attribute map)");
        registerPair(s, "Parser+Handler", withHandler, "pugixml_inplace", withPugixml, 0,
                     "(none: attribute map)");
        // The parser's goal: both sides report to a handler that only counts events.
        registerPair(s, "Parser", withParser, "expat", withExpat, 5.0, ">= 5x faster");
        // No goal: ClientRequestXMLHandler copies every text it keeps into the records it hands
        // out, work that expat's counting handler does not do. Reported to show what the
        // interpretation adds.
        registerPair(s, "Parser+Handler", withHandler, "expat", withExpat, 0,
                     "(none: handler copies)");
    }
    return true;
}

const bool registered = registerAll();

}  // namespace
