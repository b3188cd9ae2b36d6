// A failure that escapes a background thread ends that thread only, and the
// operator sees it in the event log.
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "background.h"
#include "logger.h"
#include "one_shot_event.h"

using namespace lumivex;
using namespace std::chrono_literals;

TEST(Background, AFailureThatEscapesAThreadReachesTheEventLog) {
    auto log = std::make_shared<EventLog>();
    struct Case {
        std::function<void()> body;
        std::string line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("out of cheese"); }, "ERROR Test worker: out of cheese"},
        {[] { throw 42; }, "ERROR Test worker: int"},
    };
    for (const auto& c : cases) {
        auto seq = log->snapshot().seq;
        auto done = std::make_shared<OneShotEvent>();
        start_detached(log, "Test worker", [body = c.body, done] {
            struct Done {
                OneShotEvent& e;
                ~Done() { e.set(); }
            } mark{*done};
            body();
        });
        ASSERT_TRUE(done->wait_for(5s));
        auto snap = log->wait(seq, 5s);
        ASSERT_EQ(snap.seq, seq + 1);
        EXPECT_EQ(snap.entries.back().message, c.line);
        EXPECT_EQ(snap.entries.back().level, "error");
    }
}
