// The step syntax of the agent simulator: each line to the step it means, or to its error.
#include "agent_steps.h"

#include <gtest/gtest.h>

namespace cpci_agent {
namespace {

TEST(AgentSteps, SplitWordsHonoursQuotes) {
    // Quotes only group and are dropped, and pieces that touch join into one word: A='a;b'"c"
    // gives A=a;bc. A doubled single quote is therefore an end and a new start, not a literal
    // quote, so 'B=it''s' gives B=its. Inside double quotes a backslash keeps the next quote or
    // backslash. A line of blanks alone gives no words and is no error.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"  collect   Epoch  ", {"collect", "Epoch"}},
        {"start G \"A=x y\" 'B=it''s'", {"start", "G", "A=x y", "B=its"}},
        {"task \"say \\\"hi\\\" \\\\ now\"", {"task", "say \"hi\" \\ now"}},
        {"start G A='a;b'\"c\"", {"start", "G", "A=a;bc"}},
        {"start G A=\"\"", {"start", "G", "A="}},
        {"\t\r", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        ASSERT_TRUE(splitWords(c.line, &words, &error)) << error;
        EXPECT_EQ(words, c.words);
    }
    std::vector<std::string> words;
    std::string error;
    // A quote still open at the end of the line is refused, and the reason shows which quote
    // character it was.
    EXPECT_FALSE(splitWords("start G A=\"open", &words, &error));
    EXPECT_EQ(error, "unclosed \" quote");
}

TEST(AgentSteps, ValidLinesGiveTheirSteps) {
    // One Step is reused for all the lines below, so parseStep has to reset what an earlier line
    // set. The plain "stop Epoch" after the shutting-down one, and "expect=rows" after "error:6",
    // would fail if old values lingered.
    Step s;
    bool isStep = false;
    std::string error;

    ASSERT_TRUE(parseStep("start Epoch FAMUUID=abc REPUUID=\"r 1\" EMPTY=", &s, &isStep, &error));
    EXPECT_TRUE(isStep);
    EXPECT_EQ(s.kind, Step::Start);
    EXPECT_EQ(s.group, "Epoch");
    // Filter items keep the order they were written in. NAME= with nothing after it is a valid
    // item with an empty value, unlike a NAME without the equals sign, and `source` keeps the line
    // as written, quotes included.
    ASSERT_EQ(s.filter.size(), 3u);
    EXPECT_EQ(s.filter[1], std::make_pair(std::string("REPUUID"), std::string("r 1")));
    EXPECT_EQ(s.filter[2], std::make_pair(std::string("EMPTY"), std::string("")));
    EXPECT_EQ(s.source, "start Epoch FAMUUID=abc REPUUID=\"r 1\" EMPTY=");

    ASSERT_TRUE(parseStep("stop Epoch shutting-down", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Stop);
    EXPECT_TRUE(s.shuttingDown);
    ASSERT_TRUE(parseStep("stop Epoch", &s, &isStep, &error));
    EXPECT_FALSE(s.shuttingDown);

    ASSERT_TRUE(parseStep("collect Epoch_All id=r17 expect=error:6", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Collect);
    EXPECT_EQ(s.id, "r17");
    EXPECT_EQ(s.expect, Step::ExpectError);
    EXPECT_EQ(s.expectValue, 6);
    ASSERT_TRUE(parseStep("collect Epoch expect=rows", &s, &isStep, &error));
    EXPECT_EQ(s.expect, Step::ExpectRows);
    // -1 stands for no number given: any count of rows will do.
    EXPECT_EQ(s.expectValue, -1);

    ASSERT_TRUE(parseStep("task 'restart all' user=ops expect=rc:-1", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Task);
    EXPECT_EQ(s.command, "restart all");
    EXPECT_EQ(s.user, "ops");
    EXPECT_EQ(s.expect, Step::ExpectRc);
    // Here -1 is the rc that was asked for. It cannot be confused with a missing number, because a
    // bare expect=rc is refused.
    EXPECT_EQ(s.expectValue, -1);

    // `value` and `withinMs` are -1 when the line does not give them, which keeps within=0 apart
    // from no within at all. Durations are stored in milliseconds, so 2s becomes 2000, and the two
    // options may come in either order.
    struct EventLine {
        const char* line;
        Step::Expect expect;
        long value;
        long withinMs;
    } events[] = {
        {"event Ticks", Step::ExpectNothing, -1, -1},
        {"event Ticks expect=rows:5 within=2s", Step::ExpectRows, 5, 2000},
        {"event Ticks within=250ms expect=error:4", Step::ExpectError, 4, 250},
        {"event Ticks expect=rows:0 within=0", Step::ExpectRows, 0, 0},
        {"event Ticks expect=error", Step::ExpectError, -1, -1},
    };
    for (const EventLine& e : events) {
        SCOPED_TRACE(e.line);
        ASSERT_TRUE(parseStep(e.line, &s, &isStep, &error)) << error;
        EXPECT_EQ(s.kind, Step::Event);
        EXPECT_EQ(s.group, "Ticks");
        EXPECT_EQ(s.expect, e.expect);
        EXPECT_EQ(s.expectValue, e.value);
        EXPECT_EQ(s.withinMs, e.withinMs);
    }

    ASSERT_TRUE(parseStep("connection 3", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Connection);
    EXPECT_EQ(s.number, 3);

    // A bare number already means milliseconds. The result lands in `number`, the field that also
    // holds a connection's id.
    struct Pause {
        const char* line;
        long ms;
    } pauses[] = {{"pause 250", 250}, {"pause 250ms", 250}, {"pause 2s", 2000}};
    for (const Pause& p : pauses) {
        ASSERT_TRUE(parseStep(p.line, &s, &isStep, &error)) << p.line;
        EXPECT_EQ(s.kind, Step::Pause);
        EXPECT_EQ(s.number, p.ms) << p.line;
    }

    // raw keeps its text byte for byte: quotes, several blanks, a '#'.
    ASSERT_TRUE(parseStep("  raw <x a=\"1\">  # not a comment </x>\r", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Raw);
    // Only the outside is trimmed: the blanks around the word raw and the carriage return at the
    // end are gone, while the two blanks before the # remain.
    EXPECT_EQ(s.text, "<x a=\"1\">  # not a comment </x>");

    ASSERT_TRUE(parseStep("shutdown", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Shutdown);
    ASSERT_TRUE(parseStep("disconnect", &s, &isStep, &error));
    EXPECT_EQ(s.kind, Step::Disconnect);
}

TEST(AgentSteps, BlankAndCommentLinesAreNoSteps) {
    for (const char* line : {"", "   ", "# collect Epoch", "   #x"}) {
        Step s;
        // Starts as true, so that a parser that never wrote the flag would fail the check below.
        // The call itself must succeed, as an empty line is not an error.
        bool isStep = true;
        std::string error;
        ASSERT_TRUE(parseStep(line, &s, &isStep, &error)) << line;
        EXPECT_FALSE(isStep) << line;
    }
}

TEST(AgentSteps, BadLinesAreRefusedWithTheReason) {
    // The reasons depend on the step: expect=rc belongs to task alone and rows or error to collect
    // and event, id= is unknown to event, and user= is unknown to collect. Step names are
    // case-sensitive. A negative row count is refused, whereas a negative rc is valid.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"collect", "collect needs a group"},
        {"task", "task needs a command"},
        {"start", "start needs a group: start GROUP [NAME=VALUE]..."},
        {"start G FAMUUID", "filter item 'FAMUUID' is not NAME=VALUE"},
        {"start G =x", "filter item '=x' is not NAME=VALUE"},
        {"stop G now", "usage: stop GROUP [shutting-down]"},
        {"collect G expect=rc:0", "expect must be rows, rows:N, error or error:N"},
        {"collect G expect=rows:-2", "expect must be rows, rows:N, error or error:N"},
        {"task t expect=rows", "expect must be rc:N"},
        {"task t expect=rc", "expect must be rc:N"},
        {"collect G user=x", "unknown option 'user=x'"},
        {"collect G extra", "unexpected word 'extra'"},
        {"connection one", "usage: connection ID (a number)"},
        {"pause", "usage: pause DURATION (500, 500ms or 2s)"},
        {"pause -5", "usage: pause DURATION (500, 500ms or 2s)"},
        {"shutdown now", "shutdown takes no arguments"},
        {"raw", "raw needs the message text"},
        {"Collect G", "unknown step 'Collect'"},
        {"columns G", "usage: columns GROUP NAME [NAME]..."},
        {"event", "event needs a group"},
        {"event G expect=rc:0", "expect must be rows, rows:N, error or error:N"},
        {"event G within=-1", "within must be a duration (500, 500ms or 2s)"},
        {"event G within=", "within must be a duration (500, 500ms or 2s)"},
        {"event G id=3", "unknown option 'id=3'"},
        {"event G now", "unexpected word 'now'"},
        {"columns G a '' c", "a column name is empty"},
    };
    for (const Case& c : cases) {
        Step s;
        bool isStep = false;
        std::string error;
        EXPECT_FALSE(parseStep(c.line, &s, &isStep, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

TEST(AgentSteps, ColumnsNameAGroupsColumnsInOrder) {
    Step s;
    bool isStep = false;
    std::string error;
    ASSERT_TRUE(parseStep("columns Parts part 'the site' quantity", &s, &isStep, &error));
    EXPECT_TRUE(isStep);
    EXPECT_EQ(s.kind, Step::Columns);
    EXPECT_EQ(s.group, "Parts");
    // A quoted name with a blank in it stays one column, as the words are split by the same quote
    // rules as in other steps.
    EXPECT_EQ(s.columns, (std::vector<std::string>{"part", "the site", "quantity"}));

    // The command-line form: GROUP=NAME,NAME,...
    struct Case {
        // The text is divided at its first equals sign, so in "G=a b,c=d" the second column is
        // named "c=d". Each piece between commas must hold something; a trailing comma leaves an
        // empty last piece and is refused like a doubled one.
        const char* text;
        const char* group;  // null: refused with `error`
        std::vector<std::string> columns;
        const char* error;
    } cases[] = {
        {"Parts=part,site,quantity", "Parts", {"part", "site", "quantity"}, ""},
        {"Epoch_All=family", "Epoch_All", {"family"}, ""},
        {"G=a b,c=d", "G", {"a b", "c=d"}, ""},
        {"Parts", nullptr, {}, "expected GROUP=NAME,NAME,..."},
        {"=a,b", nullptr, {}, "expected GROUP=NAME,NAME,..."},
        {"G=", nullptr, {}, "a column name is empty"},
        {"G=a,,b", nullptr, {}, "a column name is empty"},
        {"G=a,", nullptr, {}, "a column name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Step step;
        std::string message;
        bool ok = parseColumnsOption(c.text, &step, &message);
        EXPECT_EQ(ok, c.group != nullptr) << message;
        if (c.group == nullptr) {
            EXPECT_EQ(message, c.error);
            // A refused text has no step worth comparing, and c.group is null here.
            continue;
        }
        EXPECT_EQ(step.kind, Step::Columns);
        EXPECT_EQ(step.group, c.group);
        EXPECT_EQ(step.columns, c.columns);
    }
}

TEST(AgentSteps, ScriptErrorsNameTheLine) {
    std::vector<Step> steps;
    std::string error;
    ASSERT_TRUE(parseScript("# demo\ncollect A\n\ntask t\r\nshutdown", "s.txt", &steps, &error));
    // Five lines give three steps, since the comment and the blank line add none. The carriage
    // return after "task t" must not end up in the command, and the last line counts without a
    // line feed.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].command, "t");
    EXPECT_EQ(steps[2].kind, Step::Shutdown);

    // Drops the three steps of the first script, so that the second one starts from an empty list.
    steps.clear();
    EXPECT_FALSE(parseScript("collect A\n\npause x\n", "s.txt", &steps, &error));
    EXPECT_EQ(error, "s.txt:3: usage: pause DURATION (500, 500ms or 2s)");
}

}  // namespace
}  // namespace cpci_agent
