/*
 * Turns the text of agent steps into Step values, from a single line, a whole script or a
 * GROUP=NAME,... option. A line goes through parseStep, which handles blanks, comments and raw
 * itself and otherwise has splitWords cut it into words; parseWords then picks a parser by the
 * first word. Errors travel the other way: the parser that finds one writes a message and returns
 * false, and parseScript puts the origin and line number in front. Nothing is kept between calls,
 * so results live only in what the caller passes in. A Step may be partly filled after a failure
 * and must not be used then.
 */
#include "agent_steps.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace cpci_agent {

namespace {

// A whole decimal number (optional sign); false for anything else.
bool toLong(const std::string& text, long* value) {
    // strtol consumes nothing from an empty string and leaves end at the terminator, so without
    // this test "" would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports an out-of-range number through errno but does not clear it, so an older error
    // would look like an overflow.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// "500", "500ms" or "2s" in milliseconds.
bool toMillis(const std::string& text, long* ms) {
    std::string digits = text;
    long scale = 1;
    // The ms suffix is tried before s because "500ms" ends in s too. The size tests demand
    // something before the suffix, so a bare "ms" or "s" reaches toLong and fails there. "2s"
    // becomes digits "2" and scale 1000, which gives 2000.
    if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, "ms") == 0) {
        digits.resize(digits.size() - 2);
    } else if (digits.size() > 1 && digits.back() == 's') {
        digits.pop_back();
        scale = 1000;
    }
    long v = 0;
    if (!toLong(digits, &v) || v < 0 || v > 3600L * 1000L) return false;
    *ms = v * scale;
    return true;
}

// "rows", "rows:N", "error", "error:N" (collect) or "rc:N" (task).
bool parseExpect(const std::string& text, bool forTask, Step* step) {
    // Without a colon find gives npos and substr takes the whole text: "rows:3" yields kind "rows"
    // and value "3", while "rows" yields an empty value.
    std::string kind = text.substr(0, text.find(':'));
    std::string value = text.find(':') == std::string::npos ? "" : text.substr(text.find(':') + 1);
    if (forTask ? kind != "rc" : (kind != "rows" && kind != "error")) return false;
    step->expect =
        kind == "rows" ? Step::ExpectRows : (kind == "error" ? Step::ExpectError : Step::ExpectRc);
    // A later expect= replaces an earlier one, so the old number must go: after "rows:3", a plain
    // "rows" means any count again.
    step->expectValue = -1;
    if (value.empty()) return !forTask;
    // A task may expect a negative code. Counts for rows and error may not be negative, which
    // keeps -1 free to mean any.
    return toLong(value, &step->expectValue) && (forTask || step->expectValue >= 0);
}

// Splits "key=value"; false when there is no '=' or the key is empty.
bool keyValue(const std::string& word, std::string* key, std::string* value) {
    std::string::size_type eq = word.find('=');
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". "a=" passes with an
    // empty value, which callers must accept or refuse themselves.
    if (eq == std::string::npos || eq == 0) return false;
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// Returns false so that a parser can set the message and leave in one return statement.
bool fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

bool parseStart(const std::vector<std::string>& w, Step* step, std::string* error) {
    if (w.size() < 2) return fail(error, "start needs a group: start GROUP [NAME=VALUE]...");
    step->group = w[1];
    for (std::size_t i = 2; i < w.size(); i++) {
        std::string key, value;
        if (!keyValue(w[i], &key, &value)) {
            return fail(error, "filter item '" + w[i] + "' is not NAME=VALUE");
        }
        // Filter items keep their written order, and a repeated name stays as a second item.
        step->filter.emplace_back(key, value);
    }
    return true;
}

bool parseStop(const std::vector<std::string>& w, Step* step, std::string* error) {
    // The size tests come first so that w[2] is read only when it exists.
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "shutting-down")) {
        return fail(error, "usage: stop GROUP [shutting-down]");
    }
    step->group = w[1];
    step->shuttingDown = w.size() == 3;
    return true;
}

// The key=value options of collect and task: id=, expect= and (task only) user=.
bool parseOptions(const std::vector<std::string>& w, bool forTask, Step* step, std::string* error) {
    for (std::size_t i = 2; i < w.size(); i++) {
        std::string key, value;
        if (!keyValue(w[i], &key, &value)) return fail(error, "unexpected word '" + w[i] + "'");
        // An empty id is refused, falling through to the unknown option error, because an empty
        // Step::id already means "next number".
        if (key == "id" && !value.empty()) {
            step->id = value;
        } else if (key == "expect") {
            if (!parseExpect(value, forTask, step)) {
                return fail(error, forTask ? "expect must be rc:N"
                                           : "expect must be rows, rows:N, error or error:N");
            }
        } else if (key == "user" && forTask) {
            step->user = value;
        } else {
            return fail(error, "unknown option '" + w[i] + "'");
        }
    }
    return true;
}

// event GROUP [expect=rows|rows:N|error|error:N] [within=DURATION]
bool parseEvent(const std::vector<std::string>& w, Step* step, std::string* error) {
    if (w.size() < 2) return fail(error, "event needs a group");
    step->group = w[1];
    for (std::size_t i = 2; i < w.size(); i++) {
        std::string key, value;
        if (!keyValue(w[i], &key, &value)) return fail(error, "unexpected word '" + w[i] + "'");
        if (key == "expect") {
            // Passing false for forTask makes parseExpect refuse rc here, as it does for collect.
            if (!parseExpect(value, false, step)) {
                return fail(error, "expect must be rows, rows:N, error or error:N");
            }
        } else if (key == "within") {
            // Zero is accepted and stays distinct from the default -1, which stands for the
            // session timeout.
            if (!toMillis(value, &step->withinMs)) {
                return fail(error, "within must be a duration (500, 500ms or 2s)");
            }
        } else {
            return fail(error, "unknown option '" + w[i] + "'");
        }
    }
    return true;
}

bool parseColumns(const std::vector<std::string>& w, Step* step, std::string* error) {
    if (w.size() < 3) return fail(error, "usage: columns GROUP NAME [NAME]...");
    step->group = w[1];
    step->columns.assign(w.begin() + 2, w.end());
    for (const std::string& name : step->columns) {
        // splitWords makes an empty word only from empty quotes, so this catches a name written as
        // "".
        if (name.empty()) return fail(error, "a column name is empty");
    }
    return true;
}

// Needs at least one word, since w[0] is read unchecked; parseStep ensures that by returning early
// for blank lines.
bool parseWords(const std::vector<std::string>& w, Step* step, std::string* error) {
    const std::string& verb = w[0];
    if (verb == "columns") {
        step->kind = Step::Columns;
        return parseColumns(w, step, error);
    }
    if (verb == "start") {
        step->kind = Step::Start;
        return parseStart(w, step, error);
    }
    if (verb == "stop") {
        step->kind = Step::Stop;
        return parseStop(w, step, error);
    }
    // The two verbs share a layout: the second word is the command or the group, and options
    // follow from the third word on.
    if (verb == "collect" || verb == "task") {
        bool forTask = verb == "task";
        step->kind = forTask ? Step::Task : Step::Collect;
        if (w.size() < 2) {
            return fail(error, forTask ? "task needs a command" : "collect needs a group");
        }
        (forTask ? step->command : step->group) = w[1];
        return parseOptions(w, forTask, step, error);
    }
    if (verb == "event") {
        step->kind = Step::Event;
        return parseEvent(w, step, error);
    }
    if (verb == "connection") {
        step->kind = Step::Connection;
        if (w.size() != 2 || !toLong(w[1], &step->number)) {
            return fail(error, "usage: connection ID (a number)");
        }
        return true;
    }
    if (verb == "pause") {
        step->kind = Step::Pause;
        // Step::number holds milliseconds here but the id for a connection step, so its meaning
        // depends on kind.
        if (w.size() != 2 || !toMillis(w[1], &step->number)) {
            return fail(error, "usage: pause DURATION (500, 500ms or 2s)");
        }
        return true;
    }
    if (verb == "disconnect" || verb == "shutdown") {
        step->kind = verb == "shutdown" ? Step::Shutdown : Step::Disconnect;
        if (w.size() != 1) return fail(error, verb + " takes no arguments");
        return true;
    }
    return fail(error, "unknown step '" + verb + "'");
}

}  // namespace

bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
        // Trailing blanks end here; going on would add an empty word.
        if (i == line.size()) break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            char c = line[i++];
            // A quote may open in the middle of a word and only its content is added, so NAME="a
            // b"c becomes the single word NAME=a bc.
            if (c != '"' && c != '\'') {
                word += c;
                continue;
            }
            // A quoted part: runs to the matching quote; in double quotes \" and \\ escape.
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == c) {
                    closed = true;
                    break;
                }
                // A backslash before any other character stays as written: "a\"b" gives a"b, but
                // "a\tb" keeps its backslash and t.
                if (c == '"' && d == '\\' && i < line.size() &&
                    (line[i] == '"' || line[i] == '\\')) {
                    d = line[i++];
                }
                word += d;
            }
            if (!closed) return fail(error, std::string("unclosed ") + c + " quote");
        }
        words->push_back(word);
    }
    return true;
}

bool parseStep(const std::string& line, Step* step, bool* isStep, std::string* error) {
    *step = Step();
    *isStep = false;
    std::string::size_type first = line.find_first_not_of(" \t\r");
    // Only a # that starts the first word makes a comment; further along the line it is an
    // ordinary character.
    if (first == std::string::npos || line[first] == '#') return true;
    // raw keeps the rest of its line byte for byte, so it is cut before word splitting.
    std::string::size_type end = line.find_first_of(" \t", first);
    // Compares the whole first word, so "rawx" is not taken for raw.
    if (line.compare(first, end == std::string::npos ? std::string::npos : end - first, "raw") ==
        0) {
        std::string::size_type textStart =
            end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", end);
        // textStart is npos both when the line ends after raw and when only blanks follow.
        if (textStart == std::string::npos) return fail(error, "raw needs the message text");
        step->kind = Step::Raw;
        step->text = line.substr(textStart);
        while (!step->text.empty() && step->text.back() == '\r') step->text.pop_back();
        step->source = line.substr(first);
        *isStep = true;
        return true;
    }
    std::vector<std::string> words;
    if (!splitWords(line, &words, error)) return false;
    if (!parseWords(words, step, error)) return false;
    step->source = line.substr(first);
    // The source is printed in session messages, where a carriage return from a script with CRLF
    // line ends would garble the output.
    while (!step->source.empty() && (step->source.back() == '\r' || step->source.back() == ' ')) {
        step->source.pop_back();
    }
    *isStep = true;
    return true;
}

bool parseScript(const std::string& text, const std::string& origin, std::vector<Step>* steps,
                 std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the line in an
        // editor.
        number++;
        Step step;
        bool isStep = false;
        std::string message;
        if (!parseStep(line, &step, &isStep, &message)) {
            *error = origin + ":" + std::to_string(number) + ": " + message;
            return false;
        }
        // Steps before a faulty line are already in the list when parseScript fails, so the caller
        // must not run it then.
        if (isStep) steps->push_back(step);
    }
    return true;
}

bool parseColumnsOption(const std::string& text, Step* step, std::string* error) {
    *step = Step();
    step->kind = Step::Columns;
    step->source = text;
    std::string::size_type eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return fail(error, "expected GROUP=NAME,NAME,...");
    step->group = text.substr(0, eq);
    std::string names = text.substr(eq + 1);
    std::string::size_type from = 0;
    for (;;) {
        std::string::size_type comma = names.find(',', from);
        // For "part,site" the first comma is at 4 and gives "part"; then from is 5, comma is npos,
        // and substr cuts the huge count at the end, giving "site".
        step->columns.push_back(names.substr(from, comma - from));
        // Tested before the end check so that "G=" and "G=a," are refused as well. After a
        // trailing comma, from equals the size of names, where substr still returns an empty
        // string.
        if (step->columns.back().empty()) return fail(error, "a column name is empty");
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

// Nothing ties this text to the parsers, so a change to a verb or option in parseWords must be
// repeated here and in the header comment.
const char* stepSyntaxHelp() {
    return "Steps (one per -e, or one per line of a script file):\n"
           "  start GROUP [NAME=VALUE]...   start notice for GROUP with filter items\n"
           "  stop GROUP [shutting-down]    stop notice for GROUP\n"
           "  collect GROUP [id=ID] [expect=rows|rows:N|error|error:N]\n"
           "                                data request; prints the answer\n"
           "  task COMMAND [user=USER] [id=ID] [expect=rc:N]\n"
           "                                task request; prints the task result\n"
           "  event GROUP [expect=rows|rows:N|error|error:N] [within=DURATION]\n"
           "                                waits for events of GROUP (default: one, within\n"
           "                                --timeout) and checks them; sends nothing\n"
           "  connection ID                 connection message with id ID\n"
           "  raw TEXT                      sends TEXT (rest of the line) as one message\n"
           "  pause DURATION                waits 500, 500ms or 2s; prints what arrives\n"
           "  disconnect                    closes the connection without a shutdown\n"
           "  shutdown                      shutdown message; waits for the provider to close\n"
           "  columns GROUP NAME...         names GROUP's columns in the tables (not sent;\n"
           "                                holds for the whole session)\n"
           "Words split at blanks; \"double\" or 'single' quotes keep one word. Lines starting\n"
           "with # are comments. Without a shutdown or disconnect step, the session ends with\n"
           "a shutdown.\n";
}

}  // namespace cpci_agent
