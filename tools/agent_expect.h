/*
 * The checks of the simulator's expect= options, apart from the session and its socket: each
 * takes what the provider sent and says, when the expectation does not hold, what arrived
 * instead ("expected 5 rows, got 3").
 */
#ifndef CPCI_TOOLS_AGENT_EXPECT_H_
#define CPCI_TOOLS_AGENT_EXPECT_H_

#include <cstddef>
#include <string>

#include "agent_message.h"
#include "agent_steps.h"

namespace cpci_agent {

// The verdict on the answer to a collect or task step: empty when the step's expectation
// holds (or it has none), else "expected ..., got ...". `answer` is the data or error
// response of a collect, the task result of a task.
std::string checkAnswer(const Step& step, const ProviderMessage& answer);

// The expectation of one event step, fed the events of its group in the order they arrived.
//   no expect    one event of any kind
//   rows         one event with rows
//   rows:N       events with N rows in all; rows:0 holds when none arrives in the whole wait
//   error        one error event
//   error:N      one error event with code N
// An event of the other kind, or a different code, decides at once against the step.
class EventCheck {
  public:
    explicit EventCheck(const Step& step) : step_(step) {}

    // Takes one event (an Event or EventError message) of the step's group. Returns true when
    // the step needs no further event: the expectation is met or has failed.
    bool take(const ProviderMessage& event);

    // Once the wait is over (take returned true, or the time ran out): empty when the
    // expectation holds, else "expected ..., got ...".
    std::string verdict() const;

    // The number of events taken so far.
    std::size_t taken() const { return events_; }

  private:
    // What was taken, as the end of a verdict: "3 rows", "an error event (code 4)" ...
    std::string got() const;
    std::string expected() const;

    const Step& step_;
    std::size_t events_ = 0;
    std::size_t rows_ = 0;  // rows of the data events taken
    bool error_ = false;    // an error event was taken (always the last one taken)
    long code_ = 0;         // its code
    bool decided_ = false;  // take() has returned true
};

}  // namespace cpci_agent

#endif  // CPCI_TOOLS_AGENT_EXPECT_H_
