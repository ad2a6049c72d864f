// Running out of memory in the message path: the parser, the formatting error overloads and the
// message interpreter make each allocation fail in turn and must neither crash nor report
// anything they did not record. This binary replaces malloc, calloc and realloc, so it is built
// without the sanitizers' allocators (under them the cases are skipped).
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ClientRequestXMLHandler.h"
#include "HashMap.h"
#include "List.h"
#include "Parser.h"
#include "XMLHandler.h"
#include "support/Sanitizers.h"

// The sanitizers bring their own malloc; the failing one below would fight it.
#define XML_FAILING_ALLOCATOR (!CPCI_TEST_SANITIZED)

namespace {

// -1: no failure armed. n >= 0: the allocation after n more succeeds fails, then none.
int allocationsBeforeFailure = -1;
bool failed = false;

[[maybe_unused]] bool failNow() {
    if (allocationsBeforeFailure < 0) return false;
    if (allocationsBeforeFailure-- > 0) return false;
    failed = true;
    return true;
}

// Arms one failure for the scope's lifetime.
struct FailAfter {
    explicit FailAfter(int n) {
        failed = false;
        allocationsBeforeFailure = n;
    }
    ~FailAfter() { allocationsBeforeFailure = -1; }
};

}  // namespace

#if XML_FAILING_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void* malloc(size_t size) {
    return failNow() ? nullptr : __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    return failNow() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    return failNow() ? nullptr : __libc_realloc(block, size);
}
}
#endif

namespace {

// True when the replacement above is the allocator in use: under valgrind, for one, the
// tool's allocator takes its place and no failure can be injected.
bool failureInjectionWorks() {
    void* (*volatile allocate)(size_t) = malloc;
    void* block;
    {
        FailAfter arm(0);
        block = allocate(16);
    }
    free(block);
    return block == nullptr;
}

#define SKIP_WITHOUT_FAILING_ALLOCATOR()                                            \
    do {                                                                            \
        if (!XML_FAILING_ALLOCATOR || !failureInjectionWorks()) {                   \
            GTEST_SKIP() << "allocation failures cannot be injected in this build"; \
        }                                                                           \
    } while (0)

struct Recorded {
    std::vector<bool> flags;
    std::vector<bool> present;  // whether each string was recorded
    std::vector<std::string> texts;
    int infoItems = 0;
    int rows = 0;
    int values = 0;
};

Recorded record(const ClientRequestXMLHandler& h) {
    Recorded r;
    r.flags = {h.isDataRequest(),  h.isTaskRequest(),  h.isShutdownRequest(),
               h.isShuttingDown(), h.isDataResponse(), h.isConnection()};
    for (const char* s : {h.getRequestID(), h.getRequestStartedID(), h.getSubnode(),
                          h.getAttrGroup(), h.getTaskRequest(), h.getTaskRequestUser()}) {
        r.texts.push_back(s != nullptr ? s : "");
        r.present.push_back(s != nullptr);
    }
    for (const cpRequestInfo* i = h.getRequestInfoHead(); i != nullptr; i = i->next) {
        r.infoItems++;
    }
    for (const cpResponseRow* row = h.getResponseRows(); row != nullptr; row = row->next) {
        r.rows++;
        r.values += row->valueCount;
    }
    return r;
}

// Each field is set by one element only, so a lost copy or a lost attribute leaves it null.
const char kMessage[] =
    "<dataResponse id=\"9\" subnode=\"S\"><task command=\"c\" "
    "user=\"u\"/><startRequestInfo requestStartedID=\"4\" ag=\"E\"><requestInfo name=\"N\" "
    "value=\"V\" op=\"EQ\" logOp=\"AND\"/></startRequestInfo><in><a v=\"x\"/><a v=\"y\"/></in>"
    "<in><a v=\"z\"/></in><connection id=\"2\"/><shutdown/></dataResponse>";

Recorded parseMessage(int failAfter) {
    std::vector<char> text(kMessage, kMessage + sizeof kMessage);
    std::string message(kMessage);
    ClientRequestXMLHandler* handler = new ClientRequestXMLHandler();
    Recorded r;
    {
        Parser parser(handler);
        FailAfter arm(failAfter);
        parser.parse(text.data());
    }
    r = record(*handler);
    delete handler;
    return r;
}

TEST(XmlAllocationTest, EachFailingAllocationOnlyLosesWhatItWasFor) {
    SKIP_WITHOUT_FAILING_ALLOCATOR();
    Recorded full = parseMessage(-1);
    ASSERT_EQ(full.infoItems, 1);
    ASSERT_EQ(full.rows, 2);
    ASSERT_EQ(full.values, 3);
    int n = 0;
    for (;; n++) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        Recorded r = parseMessage(n);
        if (!failed) break;  // the message needs fewer allocations: every one has failed once
        // Which kind of message it was does not depend on memory.
        EXPECT_EQ(r.flags, full.flags);
        // A string is either the full run's value or missing.
        for (size_t i = 0; i < r.present.size(); i++) {
            if (r.present[i]) {
                EXPECT_EQ(r.texts[i], full.texts[i]);
            }
        }
        EXPECT_LE(r.infoItems, full.infoItems);
        EXPECT_LE(r.rows, full.rows);
        EXPECT_LE(r.values, full.values);
    }
    EXPECT_GT(n, 10);  // the message really allocates: copies, items, rows, map entries
}

TEST(XmlAllocationTest, FormattedErrorWithoutMemoryReportsTheFormat) {
    SKIP_WITHOUT_FAILING_ALLOCATOR();
    struct Last : XMLHandler {
        void fatalError(const char* message) override {
            allocationsBeforeFailure = -1;  // keep the recording itself out of the failure
            last = message;
        }
        using XMLHandler::fatalError;
        std::string last;
    } handler;
    {
        FailAfter arm(0);
        handler.fatalError("Missing end tag for element: %s", "a");
    }
    EXPECT_EQ(handler.last, "Missing end tag for element: %s");
    handler.fatalError("Mismatched end tag found: %s != %s", "b", "a");
    EXPECT_EQ(handler.last, "Mismatched end tag found: b != a");
}

// Keeps the allocations of the test's own recording out of an armed failure.
class FailurePaused {
  public:
    FailurePaused() : saved_(allocationsBeforeFailure) { allocationsBeforeFailure = -1; }
    ~FailurePaused() { allocationsBeforeFailure = saved_; }
    FailurePaused(const FailurePaused&) = delete;
    FailurePaused& operator=(const FailurePaused&) = delete;

  private:
    int saved_;
};

// Every event of a parse as a line of text ("start a{x=1,...}", "end a", "chars t") and every
// error reported. Attributes are listed in the map's order, the same in every parse.
struct EventLog : XMLHandler {
    void startElement(const char* name, HashMap* attributes) override {
        FailurePaused paused;
        std::string line = std::string("start ") + name + "{";
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            line += std::string(it.getKey()) + "=" + static_cast<const char*>(it.getData()) + ",";
        }
        events.push_back(line + "}");
    }
    void endElement(const char* name) override {
        FailurePaused paused;
        events.push_back(std::string("end ") + name);
    }
    void characters(const char* text) override {
        FailurePaused paused;
        events.push_back(std::string("chars ") + text);
    }
    void fatalError(const char* message) override {
        FailurePaused paused;
        errors.push_back(message);
    }
    using XMLHandler::fatalError;

    std::vector<std::string> events;
    std::vector<std::string> errors;
};

// Parses a fresh copy of `text` with `parser`, the failure armed after `failAfter` allocations
// (-1: none). Returns parse()'s result.
bool parseArmed(Parser& parser, const char* text, int failAfter) {
    std::vector<char> copy(text, text + strlen(text) + 1);
    FailAfter arm(failAfter);
    return parser.parse(copy.data());
}

TEST(XmlAllocationTest, ParserWithoutMemoryFailsCleanlyOrGivesTheFullRunsEvents) {
    SKIP_WITHOUT_FAILING_ALLOCATOR();
    struct Case {
        const char* text;
        bool result;  // of the run with memory
        size_t events;
    };
    const Case cases[] = {
        // Three attribute entries (a tag with more than two clears the map), the element
        // stack's slots, attributes again from the spare entries, character data, an entity.
        {"<a x=\"1\" y=\"2\" w=\"3\"><b z=\"4\">t&amp;u<c v=\"5\"/></b></a>", true, 7},
        // An element left open: a lost push must not hide the missing end tag.
        {"<a x=\"1\"><b>t</b>\n", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EventLog full;
        {
            Parser parser(&full);
            ASSERT_EQ(parseArmed(parser, c.text, -1), c.result);
        }
        ASSERT_EQ(full.errors.size(), c.result ? 0u : 1u);
        ASSERT_EQ(full.events.size(), c.events);
        int n = 0;
        for (;; n++) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            EventLog armed;
            Parser parser(&armed);
            bool result = parseArmed(parser, c.text, n);
            if (!failed) break;  // the parse needs fewer allocations: every one has failed once
            if (result) {
                // A success must be the full run's, not a document with parts missing.
                EXPECT_TRUE(c.result);
                EXPECT_EQ(armed.events, full.events);
                EXPECT_TRUE(armed.errors.empty());
            } else {
                EXPECT_EQ(armed.errors.size(), 1u) << "a failure is reported, once";
            }
            // The same parser, memory back: it has recovered and gives the full run's events.
            EventLog again;
            parser.setHandler(&again);
            EXPECT_EQ(parseArmed(parser, c.text, -1), c.result);
            EXPECT_EQ(again.events, full.events);
            EXPECT_EQ(again.errors, full.errors);
        }
        EXPECT_GE(n, 2);  // attribute entries and the element stack's slots
    }
}

}  // namespace
