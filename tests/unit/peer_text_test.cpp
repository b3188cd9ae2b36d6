#include "text/peer_text.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(PeerText, QuotesWithinTheBoundUnchangedAndCutsTheRest) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::string a200(200, 'a');
    const Case cases[] = {
        {"", 200, ""},
        {"VIDEO OUTPUT ROUTING:\n0 5", 200, "VIDEO OUTPUT ROUTING:\n0 5"},
        {a200, 200, a200},             // exactly at the bound
        {a200 + "b", 200, a200 + "…"}, // one over
        {std::string(4096, 'x'), 3, "xxx…"},
        {"grün→grün", 4, "grün…"}, // characters, not bytes
        {"→→→", 3, "→→→"},
        {"\xE2\x86\x92\xE2\x86", 1, "\xE2\x86\x92…"}, // a torn character after the cut goes too
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_peer_text(c.text, c.max), c.expected) << c.text.substr(0, 40);

    // Characters that weigh more in JSON are cut sooner: 66 control characters
    // take 396 of the 400 bytes, 133 U+FFFD take 399.
    std::string controls(66, '\x01');
    controls += "…";
    EXPECT_EQ(quote_peer_text(std::string(100, '\x01')), controls);
    std::string replacement;
    for (int i = 0; i < 150; ++i)
        replacement += "\uFFFD";
    EXPECT_EQ(quote_peer_text(replacement), replacement.substr(0, 133 * 3) + "…");
    const std::string lines = "VIDEO OUTPUT ROUTING:\n0 5\n1 6\n";
    EXPECT_EQ(quote_peer_text(lines), lines);
}

TEST(PeerText, RepeatsOfOnePeerAreFoldedIntoACount) {
    auto log = std::make_shared<EventLog>();
    PeerLineFolder folder(log, "warn");
    for (int i = 0; i < 5; ++i)
        folder.log("UDP ignored from 1.2.3.4:5: junk");
    folder.log("UDP ignored from 1.2.3.4:5: other");
    folder.log("UDP ignored from 1.2.3.4:5: other");
    folder.flush();
    folder.flush(); // nothing more to report
    folder.log("UDP ignored from 1.2.3.4:5: single");
    folder.flush();

    auto entries = log->snapshot().entries;
    std::vector<std::string> messages;
    for (const auto& e : entries) {
        messages.push_back(e.message);
        EXPECT_EQ(e.level, "warn");
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "UDP ignored from 1.2.3.4:5: junk",
                            "UDP ignored from 1.2.3.4:5: junk (repeated 4 times)",
                            "UDP ignored from 1.2.3.4:5: other",
                            "UDP ignored from 1.2.3.4:5: other (repeated 1 time)",
                            "UDP ignored from 1.2.3.4:5: single",
                        }));
}

// A steady clock that the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    PeerLineFolder::Clock fn() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::milliseconds by) { *now += by; }
};

std::vector<std::string> messages_of(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.snapshot().entries)
        out.push_back(e.message);
    return out;
}

TEST(PeerText, ABabblingPeerLogsAFewLinesASecondAndThenHowManyWereLeftOut) {
    using namespace std::chrono_literals;
    auto log = std::make_shared<EventLog>();
    ManualClock clock;
    PeerLineFolder folder(log, "info", clock.fn());
    auto line = [](int i) { return "Hollyland → bridge: chunk " + std::to_string(i); };

    // 2.4 MB in 4 KB pieces, all within one second: five lines, the rest counted.
    for (int i = 0; i < 600; ++i)
        folder.log(line(i));
    EXPECT_EQ(log->snapshot().entries.size(), 5u);
    // Still babbling in the next seconds: nothing more while it lasts.
    for (int s = 0; s < 3; ++s) {
        clock.advance(1000ms);
        for (int i = 0; i < 10; ++i)
            folder.log(line(1000 + s * 10 + i));
    }
    EXPECT_EQ(log->snapshot().entries.size(), 5u);
    // A second of quiet ends the run: one line with the count.
    clock.advance(1000ms);
    folder.flush();
    auto messages = messages_of(*log);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[4], line(4));
    EXPECT_EQ(messages[5], "Hollyland → bridge: 625 more lines left out (over 5 a second)");
    folder.flush(); // nothing more to report
    EXPECT_EQ(log->snapshot().entries.size(), 6u);

    // Calm again: lines are logged as they come.
    folder.log(line(2000));
    EXPECT_EQ(messages_of(*log).back(), line(2000));
}

TEST(PeerText, TheLeftOutRunEndsWithACalmSecondAndIsCountedOnceAMinuteWhileItLasts) {
    using namespace std::chrono_literals;
    auto log = std::make_shared<EventLog>();
    ManualClock clock;
    PeerLineFolder folder(log, "warn", clock.fn());
    auto send = [&](int count, const std::string& text) {
        for (int i = 0; i < count; ++i)
            folder.log("UDP ignored from 127.0.0.1:9: " + text + std::to_string(i));
    };
    send(5, "a"); // exactly at the bound: all logged
    EXPECT_EQ(log->snapshot().entries.size(), 5u);
    clock.advance(1000ms);
    send(8, "b"); // 3 over
    EXPECT_EQ(log->snapshot().entries.size(), 10u);
    // 70 s of 20 lines a second: one count line after a minute, none per second.
    for (int s = 0; s < 70; ++s) {
        clock.advance(1000ms);
        send(20, "c");
    }
    auto messages = messages_of(*log);
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(messages.back(),
              "UDP ignored from 127.0.0.1:9: 1184 more lines left out (over 5 a second)");
    // A line in the second right after the babble is still counted; once a
    // whole second has stayed within the bound, the count is logged, then
    // the new line itself.
    clock.advance(1000ms);
    send(1, "d");
    EXPECT_EQ(log->snapshot().entries.size(), 11u);
    clock.advance(1000ms);
    send(1, "e");
    messages = messages_of(*log);
    ASSERT_EQ(messages.size(), 13u);
    EXPECT_EQ(messages[11],
              "UDP ignored from 127.0.0.1:9: 220 more lines left out (over 5 a second)");
    EXPECT_EQ(messages[12], "UDP ignored from 127.0.0.1:9: e0");
}

// A unit whose connection is reset ends its reader without a flush.
TEST(PeerText, APeerThatGoesMidRunStillGetsItsCounts) {
    auto log = std::make_shared<EventLog>();
    ManualClock clock;
    {
        PeerLineFolder folder(log, "info", clock.fn());
        for (int i = 0; i < 8; ++i)
            folder.log("Hollyland → bridge: " + std::to_string(i));
    }
    {
        PeerLineFolder folder(log, "info", clock.fn());
        folder.log("Hollyland → bridge: x");
        folder.log("Hollyland → bridge: x");
    }
    auto messages = messages_of(*log);
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_EQ(messages[5], "Hollyland → bridge: 3 more lines left out (over 5 a second)");
    EXPECT_EQ(messages[7], "Hollyland → bridge: x (repeated 1 time)");
}

TEST(PeerText, RepeatsDoNotCountAgainstTheRate) {
    auto log = std::make_shared<EventLog>();
    ManualClock clock;
    PeerLineFolder folder(log, "info", clock.fn());
    for (int i = 0; i < 1000; ++i)
        folder.log("Hollyland → bridge: same");
    folder.log("Hollyland → bridge: other");
    EXPECT_EQ(messages_of(*log),
              (std::vector<std::string>{"Hollyland → bridge: same",
                                        "Hollyland → bridge: same (repeated 999 times)",
                                        "Hollyland → bridge: other"}));
}

} // namespace
} // namespace lumivex
