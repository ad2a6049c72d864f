// Message parsing: the Parser with a handler that only counts events, and the Parser with the
// request intake's ClientRequestXMLHandler, against expat (a counting handler) and pugixml's
// in-place parse into a document. Every side parses a fresh copy of the message with fresh
// parser objects, as the request intake does for each message it receives.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <string.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "ClientRequestXMLHandler.h"
#include "Parser.h"
#include "XMLHandler.h"
#include "bench_pairs.h"

namespace {

const char kFamily[] = "7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a";
const char kRepository[] = "3c4d5e6f708192a3b4c5d6e7f8091a2b";

std::string dataRequest() {
    return "<dataRequest id=\"17\" requestStartedID=\"4\"><attrGroup name=\"Epoch_All\"/>"
           "</dataRequest>";
}

std::string startedNotice() {
    return std::string("<startRequestInfo requestStartedID=\"4\" ag=\"Epoch\">") +
           "<requestInfo name=\"FAMUUID\" value=\"" + kFamily + "\"/>" +
           "<requestInfo name=\"REPUUID\" value=\"" + kRepository + "\"/>" +
           "<requestInfo name=\"CONCAT\" value=\"pkt-0001,pkt-0107,pkt-0999\"/>" +
           "</startRequestInfo>";
}

// 1000 rows of the 12 Epoch_All columns, one value in each row holding an escaped character.
std::string dataResponse() {
    std::string m = "<dataResponse id=\"268435456\"><attrGroup name=\"Epoch_All\">";
    for (int row = 0; row < 1000; ++row) {
        std::string epoch = std::to_string(100000 + row);
        const std::string values[12] = {kFamily,
                                        kRepository,
                                        "000000" + epoch,
                                        "000000" + std::to_string(99999 + row),
                                        "OPEN",
                                        std::to_string(row % 500),
                                        "0",
                                        "2026-12-15T06:00:00Z",
                                        "",
                                        "talven",
                                        "nightly east &amp; west " + epoch,
                                        "1"};
        m += "<in><al>";
        for (const std::string& v : values) m += "<a v=\"" + v + "\"/>";
        m += "</al></in>";
    }
    return m + "</attrGroup></dataResponse>";
}

struct Shape {
    const char* name;
    std::string text;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {{"dataRequest", dataRequest()},
                                           {"startedNotice3", startedNotice()},
                                           {"dataResponse1000x12", dataResponse()}};
    return all;
}

// Counts what a parse reports, so that no side can skip work nobody looks at.
class CountingHandler : public XMLHandler {
  public:
    void startElement(const char*, HashMap* attributes) override {
        events += 1 + attributes->getCount();
    }
    void endElement(const char*) override { events++; }
    void characters(const char*) override { events++; }
    void fatalError(const char*) override { failed = true; }
    using XMLHandler::fatalError;
    long events = 0;
    bool failed = false;
};

void BM_Parser(benchmark::State& state, const Shape* shape) {
    std::vector<char> buffer(shape->text.size() + 1);
    for (auto _ : state) {
        memcpy(buffer.data(), shape->text.c_str(), buffer.size());
        CountingHandler handler;
        Parser parser(&handler);
        bool ok = parser.parse(buffer.data());
        if (!ok || handler.failed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(handler.events);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)shape->text.size());
}

void BM_ParserHandler(benchmark::State& state, const Shape* shape) {
    std::vector<char> buffer(shape->text.size() + 1);
    for (auto _ : state) {
        memcpy(buffer.data(), shape->text.c_str(), buffer.size());
        ClientRequestXMLHandler handler;
        Parser parser(&handler);
        if (!parser.parse(buffer.data())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(handler.getAttrGroup());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)shape->text.size());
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

void BM_Expat(benchmark::State& state, const Shape* shape) {
    std::vector<char> buffer(shape->text.size() + 1);
    for (auto _ : state) {
        memcpy(buffer.data(), shape->text.c_str(), buffer.size());
        long events = 0;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &events);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        XML_SetCharacterDataHandler(parser, expatText);
        if (XML_Parse(parser, buffer.data(), (int)shape->text.size(), 1) != XML_STATUS_OK) {
            state.SkipWithError("expat failed");
        }
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)shape->text.size());
}

void BM_Pugixml(benchmark::State& state, const Shape* shape) {
    std::vector<char> buffer(shape->text.size() + 1);
    for (auto _ : state) {
        memcpy(buffer.data(), shape->text.c_str(), buffer.size());
        pugi::xml_document document;
        pugi::xml_parse_result result = document.load_buffer_inplace(
            buffer.data(), shape->text.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result) state.SkipWithError("pugixml failed");
        benchmark::DoNotOptimize(document.first_child().name());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)shape->text.size());
}

std::string nameOf(const char* side, const Shape& shape) {
    return std::string("parse/") + side + "/" + shape.name;
}

bool registerAll() {
    for (const Shape& s : shapes()) {
        benchmark::RegisterBenchmark(nameOf("Parser", s).c_str(), BM_Parser, &s);
        benchmark::RegisterBenchmark(nameOf("Parser+Handler", s).c_str(), BM_ParserHandler, &s);
        benchmark::RegisterBenchmark(nameOf("expat", s).c_str(), BM_Expat, &s);
        benchmark::RegisterBenchmark(nameOf("pugixml_inplace", s).c_str(), BM_Pugixml, &s);
        using cpci_bench::Pair;
        cpci_bench::PairRegistrar(
            Pair{nameOf("Parser", s), nameOf("pugixml_inplace", s), 1.0, "at least as fast"});
        cpci_bench::PairRegistrar(Pair{nameOf("Parser+Handler", s), nameOf("pugixml_inplace", s),
                                       0.5, "within 2x (>= 0.5x)"});
        cpci_bench::PairRegistrar(
            Pair{nameOf("Parser", s), nameOf("expat", s), 5.0, ">= 5x faster"});
        cpci_bench::PairRegistrar(
            Pair{nameOf("Parser+Handler", s), nameOf("expat", s), 5.0, ">= 5x faster"});
    }
    return true;
}

const bool registered = registerAll();

}  // namespace
