// The Parser's handler for the parse benchmarks and the instruction counts: it only counts what
// a parse reports, so that no side can skip work nobody looks at.
#ifndef CPCI_BENCH_HANDLER_H_
#define CPCI_BENCH_HANDLER_H_

#include "HashMap.h"
#include "XMLHandler.h"

namespace cpci_bench {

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

}  // namespace cpci_bench

#endif  // CPCI_BENCH_HANDLER_H_
