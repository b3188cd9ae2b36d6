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
    EXPECT_EQ(quote_peer_text(std::string(100, '\x01')), std::string(66, '\x01') + "…");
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

} // namespace
} // namespace lumivex
