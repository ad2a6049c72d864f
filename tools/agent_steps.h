/*
 * Steps of an agent-simulator session: what the simulated agent does, one step a line.
 *
 *   start GROUP [NAME=VALUE]...     start notice for GROUP with filter items
 *   stop GROUP [shutting-down]      stop notice for GROUP
 *   collect GROUP [id=ID] [expect=rows|rows:N|error|error:N]
 *                                   data request; waits for the answer and prints it
 *   task COMMAND [user=USER] [id=ID] [expect=rc:N]
 *                                   task request; waits for the task result and prints it
 *   event GROUP [expect=rows|rows:N|error|error:N] [within=DURATION]
 *                                   sends nothing: waits for events the provider pushes for
 *                                   GROUP and checks them
 *   connection ID                   connection message
 *   raw TEXT                        sends TEXT (the rest of the line, unchanged) as a message
 *   pause DURATION                  waits (500, 500ms or 2s), printing what arrives meanwhile
 *   disconnect                      closes the connection without a shutdown message
 *   shutdown                        shutdown message; waits for the provider to close
 *   columns GROUP NAME...           names GROUP's columns, in order, for the printed tables;
 *                                   not sent: it holds for the whole session
 *
 * Words are separated by blanks; "double quotes" (with \" and \\) or 'single quotes' keep a
 * word together. A line whose first word starts with # is a comment; blank lines are skipped.
 */
#ifndef CPCI_TOOLS_AGENT_STEPS_H_
#define CPCI_TOOLS_AGENT_STEPS_H_

#include <string>
#include <utility>
#include <vector>

namespace cpci_agent {

struct Step {
    enum Kind {
        Start,
        Stop,
        Collect,
        Task,
        Event,
        Connection,
        Raw,
        Pause,
        Disconnect,
        Shutdown,
        Columns
    };
    enum Expect { ExpectNothing, ExpectRows, ExpectError, ExpectRc };

    Kind kind = Shutdown;
    std::string group;  // start, stop, collect, event, columns
    std::vector<std::pair<std::string, std::string>> filter;  // start
    bool shuttingDown = false;                                // stop
    std::string id;                    // collect, task: empty means "next number"
    std::string command;               // task
    std::string user;                  // task; empty means none
    std::string text;                  // raw
    std::vector<std::string> columns;  // columns: the names, in column order
    long number = 0;                   // connection id; pause in milliseconds
    Expect expect = ExpectNothing;
    long expectValue = -1;  // rows:N, error:N, rc:N; -1 means any
    long withinMs = -1;     // event: longest wait in milliseconds; -1 means the session timeout
    std::string source;     // the line as written, for messages
};

// Splits a line into words (quoting rules above). False with a message on an unclosed quote.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Parses one line. Returns true and sets *isStep false for a blank or comment line. On a
// syntax error returns false with a message naming the problem.
bool parseStep(const std::string& line, Step* step, bool* isStep, std::string* error);

// Parses a whole script, one step a line. On the first error returns false with the message
// prefixed by "<origin>:<line>: ".
bool parseScript(const std::string& text, const std::string& origin, std::vector<Step>* steps,
                 std::string* error);

// Parses "GROUP=NAME,NAME,..." (the --columns option) into a columns step. False with a
// message when the group or a name is empty.
bool parseColumnsOption(const std::string& text, Step* step, std::string* error);

// The help text of the step syntax, for --help and error messages.
const char* stepSyntaxHelp();

}  // namespace cpci_agent

#endif  // CPCI_TOOLS_AGENT_STEPS_H_
