// The framing of a provider connection: the same messages whatever the cut, the cap on one
// message, and the end of the stream.
#include "message_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cpci_agent {
namespace {

// What came out of a decoder, one text per entry: "ok <kind> <id/group>" or "bad <error>".
std::vector<std::string> drain(MessageDecoder* d) {
    std::vector<std::string> out;
    Received r;
    while (d->next(&r)) {
        out.push_back(r.ok ? std::string("ok ") + kindName(r.message.kind) + " " + r.message.id +
                                 "/" + r.message.group
                           : "bad " + r.error + " [" + r.line + "]");
    }
    return out;
}

const std::string kRegistration =
    "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"G\" ver=\"1\"/></attrGroupList>"
    "</cpciRegister>\n";
const std::string kData =
    "<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"a&#10;b&gt;\"/></al></in>"
    "</attrGroup></dataResponse>\n";
const std::string kEvent =
    "<pureEvent><attrGroup name=\"G\"><error rc=\"2\"/></attrGroup></pureEvent>\n";

struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
};

std::vector<StreamCase> streamCases() {
    return {
        {"one message", kRegistration, {"ok registration /"}},
        {"three in a row",
         kRegistration + kData + kEvent,
         {"ok registration /", "ok data response 1/G", "ok error event /G"}},
        {"a malformed line between two good ones",
         kData + "<nope/>\n" + kEvent,
         {"ok data response 1/G", "bad unknown message <nope> [<nope/>]", "ok error event /G"}},
        {"an empty line is malformed",
         "\n" + kData,
         {"bad no element in the message []", "ok data response 1/G"}},
        {"a raw line feed cuts a message in two",
         "<taskResponse id=\"7\nx\" rc=\"0\"/>\n",
         {"bad not well-formed XML: Cannot find end of attribute value [<taskResponse id=\"7]",
          "bad no element in the message [x\" rc=\"0\"/>]"}},
        {"the unfinished last line waits", kData + "<pureEvent>", {"ok data response 1/G"}},
    };
}

TEST(MessageDecoder, EveryCutGivesTheSameMessages) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        MessageDecoder whole;
        ASSERT_TRUE(whole.feed(c.bytes));
        EXPECT_EQ(drain(&whole), c.expected);
        for (std::size_t cut = 0; cut <= c.bytes.size(); cut++) {
            MessageDecoder d;
            ASSERT_TRUE(d.feed(c.bytes.data(), cut));
            ASSERT_TRUE(d.feed(c.bytes.data() + cut, c.bytes.size() - cut));
            EXPECT_EQ(drain(&d), c.expected) << "cut at " << cut;
        }
        MessageDecoder bytewise;
        for (char b : c.bytes) ASSERT_TRUE(bytewise.feed(&b, 1));
        EXPECT_EQ(drain(&bytewise), c.expected);
    }
}

// Messages come out as soon as their line feed is in, and only then.
TEST(MessageDecoder, AMessageIsCompleteAtItsLineFeed) {
    MessageDecoder d;
    d.feed(kData.substr(0, kData.size() - 1));
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_EQ(d.partialBytes(), kData.size() - 1);
    d.feed("\n");
    EXPECT_EQ(d.pending(), 1u);
    EXPECT_EQ(d.partialBytes(), 0u);
    Received r;
    ASSERT_TRUE(d.next(&r));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.line, kData.substr(0, kData.size() - 1));
    EXPECT_EQ(rowTexts(r.message.rows), (std::vector<std::vector<std::string>>{{"a\nb>"}}));
    EXPECT_FALSE(d.next(&r));
}

// A line of exactly the cap passes; one byte more closes the connection, in any cut, and what
// was complete before stays.
TEST(MessageDecoder, TheCapHoldsInEveryCut) {
    const std::string line = kData.substr(0, kData.size() - 1);
    const std::size_t cap = line.size();
    for (std::size_t cut = 0; cut <= line.size() + 1; cut++) {
        SCOPED_TRACE(cut);
        MessageDecoder fits(cap);
        std::string bytes = kRegistration + line + "\n";
        std::size_t at = kRegistration.size() + cut;
        fits.feed(bytes.data(), at);
        fits.feed(bytes.data() + at, bytes.size() - at);
        EXPECT_FALSE(fits.failed());
        EXPECT_EQ(drain(&fits).size(), 2u);

        MessageDecoder over(cap);
        std::string longer = kRegistration + "x" + line + "\n" + kEvent;
        bool first = over.feed(longer.data(), at);
        bool second = over.feed(longer.data() + at, longer.size() - at);
        EXPECT_FALSE(first && second);
        EXPECT_TRUE(over.failed());
        EXPECT_TRUE(over.overCap());
        EXPECT_EQ(over.reason(), "a message longer than " + std::to_string(cap) +
                                     " bytes (the cap): the connection is closed");
        EXPECT_EQ(over.partialBytes(), 0u);
        EXPECT_EQ(drain(&over), (std::vector<std::string>{"ok registration /"}));
        EXPECT_FALSE(over.feed(kEvent));  // nothing more is taken
        EXPECT_EQ(over.pending(), 0u);
    }
}

// An endless line is held to the cap: the decoder never keeps more than that of it.
TEST(MessageDecoder, AnEndlessLineDoesNotGrowPastTheCap) {
    MessageDecoder d(1000);
    std::string block(300, 'x');
    int fed = 0;
    while (d.feed(block) && fed < 100) fed++;
    EXPECT_EQ(fed, 3);
    EXPECT_TRUE(d.failed());
    EXPECT_EQ(d.partialBytes(), 0u);
    EXPECT_EQ(MessageDecoder().cap(), std::size_t(64) << 20);
}

TEST(MessageDecoder, ALowerCapAppliesToWhatIsHeld) {
    MessageDecoder d;
    d.feed(std::string(100, 'x'));
    d.setCap(50);
    EXPECT_EQ(d.cap(), 50u);
    EXPECT_FALSE(d.feed("x"));
    EXPECT_TRUE(d.overCap());
    MessageDecoder zero(0);
    EXPECT_EQ(zero.cap(), 1u);
}

TEST(MessageDecoder, TheEndOfTheStream) {
    MessageDecoder clean;
    clean.feed(kData);
    EXPECT_TRUE(clean.finish());
    EXPECT_TRUE(clean.finished());
    EXPECT_FALSE(clean.failed());
    EXPECT_EQ(drain(&clean).size(), 1u);

    MessageDecoder midway;
    midway.feed(kData + "<pureEv");
    EXPECT_FALSE(midway.finish());
    EXPECT_TRUE(midway.failed());
    EXPECT_FALSE(midway.overCap());
    EXPECT_EQ(midway.reason(), "the provider closed the connection in the middle of a message");
    EXPECT_EQ(drain(&midway).size(), 1u);  // the complete message is kept
    EXPECT_FALSE(midway.feed(kEvent));
}

}  // namespace
}  // namespace cpci_agent
