// Background threads: each one started runs its body, and a failure that
// escapes one ends that thread only, and the operator sees it in the event log.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/background.h"
#include "app/event_log.h"
#include "util/one_shot_event.h"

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

// Threads start while others end, from several threads at once, as when
// units come and go while the pages start and stop the bridge. Each must run
// its body: a thread that starts without running it is a service that
// silently never runs (seen on Windows, where the threads library recycled
// the record of an ending thread under a starting one).
namespace {

struct RanCount {
    std::mutex lock;
    std::condition_variable changed;
    long ran = 0;
};

// A thread that starts `depth` more levels of two below it, then counts itself.
void start_tree(const std::shared_ptr<EventLog>& log, const std::shared_ptr<RanCount>& count,
                int depth) {
    start_detached(log, "Test worker", [log, count, depth] {
        if (depth > 0) {
            start_tree(log, count, depth - 1);
            start_tree(log, count, depth - 1);
        }
        std::lock_guard lock(count->lock);
        ++count->ran;
        count->changed.notify_all();
    });
}

} // namespace

TEST(Background, EveryThreadStartedRunsItsBodyWhileOthersStartAndEnd) {
    auto log = std::make_shared<EventLog>();
    auto count = std::make_shared<RanCount>();
    constexpr int CREATORS = 3;
    constexpr int ROUNDS = 600;
    long expected = 0;
    for (int round = 0; round < ROUNDS; ++round)
        expected += (2L << (round % 3)) - 1; // a tree of 1, 3 or 7 threads
    expected *= CREATORS;

    std::vector<std::thread> creators;
    for (int c = 0; c < CREATORS; ++c)
        creators.emplace_back([&log, &count] {
            for (int round = 0; round < ROUNDS; ++round)
                start_tree(log, count, round % 3);
        });
    for (auto& creator : creators)
        creator.join();
    std::unique_lock lock(count->lock);
    EXPECT_TRUE(count->changed.wait_for(lock, 60s, [&] { return count->ran == expected; }))
        << count->ran << " of " << expected << " threads ran their body";
}
