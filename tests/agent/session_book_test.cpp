// The session's bookkeeping: a table of sessions, each a few things the agent sent and the
// provider's messages, with the fault (or none) that each message is.
#include "session_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cpci_agent {
namespace {

// Replays short conversations against a SessionBook and checks which provider messages it reports
// as protocol faults. The provider's side is XML from the small builders below, decoded by
// decodeProviderMessage and handed to received, which returns a fault or nothing; the agent's side
// is recorded through the book's sent calls. A verdict depends on what was recorded before, so the
// order of steps matters and each case starts with a new book. The registration here names groups
// A and B; C and Z serve as unregistered ones.
const char* kRegister =
    "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"A\" ver=\"1\"/><attrGroup "
    "name=\"B\" ver=\"1\"/></attrGroupList></cpciRegister>";

// A group with neither rows nor an error still decodes as a data response. The arguments go into
// the XML unescaped, here and in the builders below, so they must not contain quotes, ampersands
// or less-than signs.
std::string data(const std::string& id, const std::string& group) {
    return "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group +
           "\"></attrGroup></dataResponse>";
}
std::string error(const std::string& id, const std::string& group) {
    return "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group +
           "\"><error rc=\"1\"/></attrGroup></dataResponse>";
}
std::string taskResult(const std::string& id) {
    return "<taskResponse id=\"" + id + "\" rc=\"0\"/>";
}
std::string event(const std::string& group) {
    return "<pureEvent><attrGroup name=\"" + group +
           "\"><in><al><a v=\"1\"/></al></in></attrGroup></pureEvent>";
}
// Group Other is not in the registration and no fault is expected for it: a provider's own request
// is not held to the registered groups, nor its id to those the agent sent.
std::string request(const std::string& id) {
    return "<dataRequest id=\"" + id + "\"><attrGroup name=\"Other\"/></dataRequest>";
}

// One step of a session: the agent sends ("data ID GROUP", "task ID", "shutdown") or the
// provider's message arrives, with the fault expected of it ("" for none).
struct Step {
    std::string sent;     // empty for a received message
    std::string message;  // the provider's line
    std::string fault;    // the fault's kind, or ""
};
Step sent(const std::string& what) {
    return {what, "", ""};
}
Step got(const std::string& message, const std::string& fault = "") {
    return {"", message, fault};
}

// Names make a failed comparison readable. The switch has no default, so a compiler can warn about
// a kind added without a case; a value outside the enumerators ends at the question mark.
const char* kindText(ProtocolFault::Kind kind) {
    switch (kind) {
        case ProtocolFault::NotRegistered:
            return "NotRegistered";
        case ProtocolFault::SecondRegistration:
            return "SecondRegistration";
        case ProtocolFault::UnknownId:
            return "UnknownId";
        case ProtocolFault::SecondAnswer:
            return "SecondAnswer";
        case ProtocolFault::WrongKind:
            return "WrongKind";
        case ProtocolFault::WrongGroup:
            return "WrongGroup";
        case ProtocolFault::UnregisteredGroup:
            return "UnregisteredGroup";
        case ProtocolFault::AfterShutdown:
            return "AfterShutdown";
    }
    return "?";
}

// Splits the step at single spaces. For "data 1 A" the words end at 4, 6 and 8, the last at the
// size because no space follows it. The step must not be empty, since words[0] is read
// unconditionally, and data needs both an id and a group.
void apply(SessionBook* book, const Step& step) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < step.sent.size();) {
        std::size_t end = step.sent.find(' ', at);
        if (end == std::string::npos) end = step.sent.size();
        words.push_back(step.sent.substr(at, end - at));
        at = end + 1;
    }
    if (words[0] == "data") book->sentDataRequest(words[1], words[2]);
    if (words[0] == "task") book->sentTaskRequest(words[1]);
    if (words[0] == "shutdown") book->sentShutdown();
}

// An answer of the wrong kind or group still uses up its request, so the right one after it is a
// SecondAnswer. After the shutdown, outstanding answers and events are still accepted; an id never
// sent then gives AfterShutdown and not UnknownId, while an id already answered stays
// SecondAnswer. Sending an id again reopens it with the new group.
TEST(SessionBook, EachMessageIsCheckedAgainstWhatWasAsked) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"answers to what was asked",
         {got(kRegister), sent("data 1 A"), sent("task t"), got(taskResult("t")),
          got(data("1", "A")), sent("data 2 B"), got(error("2", "B")), got(event("A")),
          got(request("268435456"))}},
        {"an answer before the registration", {got(data("1", "A"), "NotRegistered")}},
        {"a second registration", {got(kRegister), got(kRegister, "SecondRegistration")}},
        {"an id never sent",
         {got(kRegister), sent("data 1 A"), got(data("9", "A"), "UnknownId"),
          got(taskResult("9"), "UnknownId"), got(data("1", "A"))}},
        {"a second answer",
         {got(kRegister), sent("data 1 A"), got(data("1", "A")),
          got(error("1", "A"), "SecondAnswer"), sent("task t"), got(taskResult("t")),
          got(taskResult("t"), "SecondAnswer")}},
        {"the wrong kind of answer",
         {got(kRegister), sent("task t"), got(data("t", "A"), "WrongKind"), sent("data 2 A"),
          got(taskResult("2"), "WrongKind"), got(data("2", "A"), "SecondAnswer")}},
        {"an answer for another group",
         {got(kRegister), sent("data 1 A"), got(data("1", "B"), "WrongGroup"),
          got(data("1", "A"), "SecondAnswer")}},
        {"groups the provider did not register",
         {got(kRegister), got(event("C"), "UnregisteredGroup"), sent("data 1 C"),
          got(data("1", "C"), "UnregisteredGroup")}},
        {"after the shutdown",
         {got(kRegister), sent("data 1 A"), sent("shutdown"), got(data("1", "A")), got(event("A")),
          got(request("5"), "AfterShutdown"), got(data("8", "A"), "AfterShutdown"),
          got(data("1", "A"), "SecondAnswer")}},
        {"a registration after the shutdown", {sent("shutdown"), got(kRegister, "AfterShutdown")}},
        {"an id asked again is outstanding again",
         {got(kRegister), sent("data 1 A"), got(data("1", "A")), sent("data 1 B"),
          got(data("1", "B"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBook book;
        std::size_t faults = 0;
        for (const Step& step : c.steps) {
            if (!step.sent.empty()) {
                apply(&book, step);
                continue;
            }
            ProviderMessage m;
            std::string decodeError;
            ASSERT_TRUE(decodeProviderMessage(step.message, &m, &decodeError)) << decodeError;
            std::optional<ProtocolFault> f = book.received(m);
            // No fault compares as an empty string, the default of got, so a missing fault and an
            // unexpected one both fail here.
            EXPECT_EQ(f ? kindText(f->kind) : "", step.fault) << step.message;
            if (f) {
                faults++;
                EXPECT_EQ(f->text.rfind("protocol fault: ", 0), 0u) << f->text;
            }
        }
        // The book keeps the faults it returned, and the equal count shows that sends add none.
        // The case named "a second answer" ends with two.
        EXPECT_EQ(book.faults().size(), faults);
    }
}

TEST(SessionBook, FaultsSayWhatArrivedAndWhatWasAsked) {
    SessionBook book;
    ProviderMessage m;
    std::string e;
    auto receive = [&](const std::string& line) {
        EXPECT_TRUE(decodeProviderMessage(line, &m, &e)) << e;
        std::optional<ProtocolFault> f = book.received(m);
        return f ? f->text : std::string();
    };
    // Request 1 was never sent either, but the missing registration is what gets reported.
    EXPECT_EQ(receive(data("1", "A")), "protocol fault: a data response before the registration");
    EXPECT_EQ(receive(kRegister), "");
    book.sentDataRequest("3", "A");
    EXPECT_EQ(receive(data("3", "B")),
              "protocol fault: a data response for group B to request \"3\", which asked for "
              "group A");
    // The answer for group B has already settled request 3, so even the right group now comes too
    // late.
    EXPECT_EQ(receive(error("3", "A")),
              "protocol fault: an error response for group A to request \"3\", which was "
              "answered before");
    EXPECT_EQ(receive(taskResult("4")),
              "protocol fault: a task result to request \"4\", which was never sent");
    EXPECT_EQ(receive(event("Z")),
              "protocol fault: an event of group Z, which the provider did not register");
    book.sentTaskRequest("5");
    EXPECT_EQ(receive(data("5", "A")),
              "protocol fault: a data response for group A to request \"5\", a task request");
}

TEST(SessionBook, ItKnowsWhatIsOutstanding) {
    SessionBook book;
    ProviderMessage m;
    std::string e;
    ASSERT_TRUE(decodeProviderMessage(kRegister, &m, &e));
    EXPECT_FALSE(book.registered());
    book.received(m);
    EXPECT_TRUE(book.registered());
    EXPECT_TRUE(book.hasGroup("B"));
    EXPECT_FALSE(book.hasGroup("C"));
    ASSERT_EQ(book.groups().size(), 2u);
    book.sentDataRequest("2", "A");
    book.sentTaskRequest("1");
    EXPECT_EQ(book.outstandingCount(), 2u);
    // The ids come back sorted, not in sending order: 2 was sent first.
    EXPECT_EQ(book.outstandingIds(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(book.askedGroup("2"), std::optional<std::string>("A"));
    // A task request has no group, so the result is empty although the id is outstanding.
    EXPECT_EQ(book.askedGroup("1"), std::nullopt);
    ASSERT_TRUE(decodeProviderMessage(data("2", "A"), &m, &e));
    EXPECT_FALSE(book.received(m));
    EXPECT_FALSE(book.outstanding("2"));
    EXPECT_TRUE(book.outstanding("1"));
    EXPECT_FALSE(book.shutdownSent());
    book.sentShutdown();
    EXPECT_TRUE(book.shutdownSent());
    EXPECT_TRUE(book.faults().empty());
}

}  // namespace
}  // namespace cpci_agent
