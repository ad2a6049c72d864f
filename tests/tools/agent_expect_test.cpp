// The simulator's expectations: each answer or run of events to its verdict, which says what
// arrived when it is not what was expected.
#include "agent_expect.h"

#include <gtest/gtest.h>

namespace cpci_agent {
namespace {

// Table-driven tests that parse script lines into steps with parseStep and build the provider's
// messages by hand, so no connection and no message decoding take part. One answer is judged at
// once by checkAnswer. Events go in arrival order through the take() of an EventCheck, whose
// verdict() is asked for last. In both cases an empty verdict means that the expectation was met.
// A line that does not parse is a non-fatal failure in stepFrom, so the remaining cases still run.
Step stepFrom(const std::string& line) {
    Step step;
    bool isStep = false;
    std::string error;
    EXPECT_TRUE(parseStep(line, &step, &isStep, &error)) << line << ": " << error;
    return step;
}

// The cells all hold the same "v", because the verdicts in these tables depend on how many rows
// arrive and not on what they contain.
ProviderMessage rows(ProviderMessage::Kind kind, std::size_t count) {
    ProviderMessage m;
    m.kind = kind;
    m.rows.assign(count, Row{"v"});
    return m;
}

// The one code field serves as the error code of ErrorResponse and EventError and as the rc of
// TaskResponse. The rows stay empty.
ProviderMessage coded(ProviderMessage::Kind kind, long code) {
    ProviderMessage m;
    m.kind = kind;
    m.code = code;
    return m;
}

TEST(AgentExpect, AnswersToCollectAndTask) {
    using K = ProviderMessage;
    // A step without expect= accepts an error or a nonzero rc as well: "collect G" answered by
    // error 3 gives an empty verdict.
    struct Case {
        const char* step;
        ProviderMessage answer;
        const char* verdict;
    } cases[] = {
        {"collect G", rows(K::DataResponse, 0), ""},
        {"collect G", coded(K::ErrorResponse, 3), ""},
        {"collect G expect=rows", rows(K::DataResponse, 0), ""},
        {"collect G expect=rows", coded(K::ErrorResponse, 3), "expected rows, got error 3"},
        {"collect G expect=rows:5", rows(K::DataResponse, 5), ""},
        {"collect G expect=rows:5", rows(K::DataResponse, 3), "expected 5 rows, got 3"},
        {"collect G expect=rows:1", rows(K::DataResponse, 0), "expected 1 row, got 0"},
        {"collect G expect=rows:2", coded(K::ErrorResponse, -9), "expected 2 rows, got error -9"},
        {"collect G expect=error", coded(K::ErrorResponse, 7), ""},
        {"collect G expect=error", rows(K::DataResponse, 2), "expected an error, got 2 rows"},
        {"collect G expect=error:4", coded(K::ErrorResponse, 4), ""},
        {"collect G expect=error:4", coded(K::ErrorResponse, 2), "expected error 4, got error 2"},
        {"collect G expect=error:4", rows(K::DataResponse, 1), "expected error 4, got 1 row"},
        {"task t expect=rc:0", coded(K::TaskResponse, 0), ""},
        {"task t expect=rc:-1", coded(K::TaskResponse, 1), "expected rc -1, got rc 1"},
        {"task t", coded(K::TaskResponse, 5), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(checkAnswer(stepFrom(c.step), c.answer), c.verdict);
    }
}

// Events are fed one by one: `decidedAt` is the number of events after which take() first
// returns true (0: never, the step waits for its whole time), `verdict` the result at the end.
TEST(AgentExpect, EventsOneByOne) {
    using K = ProviderMessage;
    // An event may carry several rows, and the check adds up rows, not events: with rows:3, one
    // row and then two reach 3 at the second event. With rows:2 the same events overshoot, and the
    // verdict is "expected 2 rows, got 3".
    const ProviderMessage row = rows(K::Event, 1), two = rows(K::Event, 2);
    const ProviderMessage err4 = coded(K::EventError, 4), err2 = coded(K::EventError, 2);
    struct Case {
        const char* step;
        std::vector<ProviderMessage> events;
        std::size_t decidedAt;
        const char* verdict;
    } cases[] = {
        {"event G", {}, 0, "expected an event, got nothing"},
        {"event G", {row, row}, 1, ""},
        {"event G", {err4}, 1, ""},
        {"event G expect=rows", {}, 0, "expected rows, got nothing"},
        {"event G expect=rows", {row}, 1, ""},
        {"event G expect=rows", {err4, row}, 1, "expected rows, got error 4"},
        {"event G expect=rows:3", {row, row}, 0, "expected 3 rows, got 2"},
        {"event G expect=rows:3", {row, row, row, row}, 3, ""},
        {"event G expect=rows:3", {row, two}, 2, ""},
        {"event G expect=rows:2", {row, two}, 2, "expected 2 rows, got 3"},
        {"event G expect=rows:5",
         {row, row, err4},
         3,
         "expected 5 rows, got 2 rows and then error 4"},
        {"event G expect=rows:0", {}, 0, ""},
        {"event G expect=rows:0", {row}, 1, "expected 0 rows, got 1"},
        {"event G expect=rows:0", {err2}, 1, "expected 0 rows, got error 2"},
        {"event G expect=error", {err2}, 1, ""},
        {"event G expect=error", {row}, 1, "expected an error event, got 1 row"},
        {"event G expect=error", {}, 0, "expected an error event, got nothing"},
        {"event G expect=error:4", {err4}, 1, ""},
        {"event G expect=error:4", {err2, err4}, 1, "expected error 4, got error 2"},
        {"event G expect=error:4", {}, 0, "expected error 4, got nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + std::string(" after ") + std::to_string(c.events.size()));
        Step step = stepFrom(c.step);
        EventCheck check(step);
        std::size_t decidedAt = 0;
        // Feeding goes on after the decision, so that the taken() check below can show that later
        // events are ignored. take() must stand left of the &&: the other way round, it would not
        // be called again once decidedAt is set.
        for (std::size_t i = 0; i < c.events.size(); i++) {
            if (check.take(c.events[i]) && decidedAt == 0) decidedAt = i + 1;
        }
        EXPECT_EQ(decidedAt, c.decidedAt);
        // Once decided, further events are not taken.
        EXPECT_EQ(check.taken(), c.decidedAt == 0 ? c.events.size() : c.decidedAt);
        // Also asked when nothing was decided, as when the waiting time runs out: two single rows
        // against rows:3 give "expected 3 rows, got 2". For rows:0 silence is the success, so that
        // case ends undecided with an empty verdict.
        EXPECT_EQ(check.verdict(), c.verdict);
    }
}

}  // namespace
}  // namespace cpci_agent
