/*
 * Judges what a provider sent against the expectation of a step and puts a mismatch into words; an
 * empty result means that the expectation holds. checkAnswer decides from a single message, while
 * EventCheck adds up events in take() until it can decide, and verdict() then compares the totals.
 * Both take the "expected" half of the text from expectedText. For rows and errors a negative
 * expectValue means that no number was asked for.
 */
#include "agent_expect.h"

namespace cpci_agent {

namespace {

std::string rowCount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " row" : " rows");
}

std::string errorCode(long code) {
    return "error " + std::to_string(code);
}

// "rows", "2 rows", "an error", "error 4", "rc 0": the expectation as a reader wrote it.
std::string expectedText(const Step& step, const char* anyError) {
    long n = step.expectValue;
    switch (step.expect) {
        case Step::ExpectRows:
            return n < 0 ? "rows" : rowCount(static_cast<std::size_t>(n));
        case Step::ExpectError:
            return n < 0 ? anyError : errorCode(n);
        case Step::ExpectRc:
            return "rc " + std::to_string(n);
        case Step::ExpectNothing:
            break;
    }
    return "anything";
}

}  // namespace

std::string checkAnswer(const Step& step, const ProviderMessage& answer) {
    long n = step.expectValue;
    bool isError = answer.kind == ProviderMessage::ErrorResponse;
    bool ok = true;
    std::string got;
    switch (step.expect) {
        case Step::ExpectNothing:
            return "";
        case Step::ExpectRows:
            // An error fails rows:0 too, although it brings no rows: the kind of the answer is
            // tested before the count.
            ok = !isError && (n < 0 || static_cast<long>(answer.rows.size()) == n);
            // Against a row count the count alone reads best: "expected 5 rows, got 3".
            got = isError
                      ? errorCode(answer.code)
                      : (n < 0 ? rowCount(answer.rows.size()) : std::to_string(answer.rows.size()));
            break;
        case Step::ExpectError:
            ok = isError && (n < 0 || answer.code == n);
            got = isError ? errorCode(answer.code) : rowCount(answer.rows.size());
            break;
        case Step::ExpectRc:
            ok = answer.code == n;
            got = "rc " + std::to_string(answer.code);
            break;
    }
    return ok ? "" : "expected " + expectedText(step, "an error") + ", got " + got;
}

bool EventCheck::take(const ProviderMessage& event) {
    // Once the step is decided, further events are ignored and change neither the totals nor
    // taken().
    if (decided_) return true;
    events_++;
    if (event.kind == ProviderMessage::EventError) {
        error_ = true;
        code_ = event.code;
    } else {
        rows_ += event.rows.size();
    }
    long n = step_.expectValue;
    // With rows:5, events of 3 and 2 rows return false, then true. An error ends the wait whatever
    // rows came before it, so code_ belongs to the last event taken.
    if (step_.expect == Step::ExpectRows && !error_) {
        // rows:0 is decided by any event (against it); rows and rows:N once enough came.
        decided_ = n == 0 || rows_ >= static_cast<std::size_t>(n < 0 ? 1 : n);
    } else {
        decided_ = true;
    }
    return decided_;
}

std::string EventCheck::verdict() const {
    long n = step_.expectValue;
    bool ok = false;
    switch (step_.expect) {
        case Step::ExpectNothing:
            ok = events_ > 0;
            break;
        case Step::ExpectRows:
            // The total must be equal, not just large enough: one event can overshoot, so 3 and
            // then 4 rows fail rows:5 with "got 7".
            ok = !error_ && (n < 0 ? rows_ > 0 : rows_ == static_cast<std::size_t>(n));
            break;
        case Step::ExpectError:
            ok = error_ && (n < 0 || code_ == n);
            break;
        case Step::ExpectRc:
            break;
    }
    return ok ? "" : "expected " + expected() + ", got " + got();
}

std::string EventCheck::expected() const {
    if (step_.expect == Step::ExpectNothing) return "an event";
    return expectedText(step_, "an error event");
}

std::string EventCheck::got() const {
    bool counting = step_.expect == Step::ExpectRows && step_.expectValue >= 0;
    if (!error_) {
        if (counting) return std::to_string(rows_);
        return events_ == 0 ? "nothing" : rowCount(rows_);
    }
    std::string text = errorCode(code_);
    // Rows that came before the error stay in the text, as in "2 rows and then error 4".
    return rows_ > 0 ? rowCount(rows_) + " and then " + text : text;
}

}  // namespace cpci_agent
