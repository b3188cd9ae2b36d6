/*
 * Checks EventLog through its use. log appends an entry with a message, a level that defaults to
 * "info", an optional kind and a local HH:MM:SS time. snapshot copies the newest entries along
 * with a sequence number that counts every entry ever logged. wait blocks until that number
 * differs from the one the caller holds, or until its timeout ends.
 */
#include "app/event_log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace lumivex {
namespace {

using namespace std::chrono_literals;

TEST(EventLog, FreshLogIsEmpty) {
    EventLog log;
    auto s = log.snapshot();
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.seq, 0u);
}

TEST(EventLog, EntriesKeepTextLevelAndLocalTime) {
    EventLog log;
    log.log("M/E 1: Red → 3 | Green → OFF");
    log.log("custom", "whatever-level");
    log.log("Hollyland PING → ACK", "info", "ping");
    auto s = log.snapshot();
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].kind, ""); // a plain line has no kind
    EXPECT_EQ(s.entries[2].kind, "ping");
    EXPECT_EQ(s.entries[0].message, "M/E 1: Red → 3 | Green → OFF");
    EXPECT_EQ(s.entries[0].level, "info");
    EXPECT_EQ(s.entries[1].level, "whatever-level");
    EXPECT_TRUE(std::regex_match(s.entries[0].time, std::regex(R"([0-2]\d:[0-5]\d:[0-5]\d)")))
        << s.entries[0].time;
}

// 601 entries overflow the 600 kept by one, so "1" is dropped while seq still counts all 601;
// snapshot(180) keeps the newest 180, from 601 - 180 + 1 = 422 up to 601.
TEST(EventLog, KeepsTheLatest600AndNeverReusesSequenceNumbers) {
    EventLog log;
    for (int i = 1; i <= 601; ++i)
        log.log(std::to_string(i));
    auto s = log.snapshot();
    ASSERT_EQ(s.entries.size(), 600u);
    EXPECT_EQ(s.entries.front().message, "2");
    EXPECT_EQ(s.entries.back().message, "601");
    EXPECT_EQ(s.seq, 601u);
    auto latest = log.snapshot(180);
    ASSERT_EQ(latest.entries.size(), 180u);
    EXPECT_EQ(latest.entries.front().message, "422");
    EXPECT_EQ(latest.seq, 601u);
}

// The log's seq of 1 already differs from the caller's 0, so wait must return long before its 10 s
// timeout.
TEST(EventLog, WaitReturnsAtOnceForAnOlderSequenceNumber) {
    EventLog log;
    log.log("a");
    auto started = std::chrono::steady_clock::now();
    auto s = log.wait(0, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(s.seq, 1u);
}

// On timeout, wait still returns a full snapshot, with seq unchanged at 1 and the one entry in it.
TEST(EventLog, WaitTimesOutWithTheSameSequenceNumber) {
    EventLog log;
    log.log("a");
    auto started = std::chrono::steady_clock::now();
    auto s = log.wait(1, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.entries.size(), 1u);
}

// Both threads wait from seq 0, so the single log call below has to release every blocked waiter,
// not just one of them.
TEST(EventLog, OneEntryWakesEveryWaiter) {
    EventLog log;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (log.wait(0, 30s).seq == 1)
                ++woken;
        });
    std::this_thread::sleep_for(20ms); // let them block; correctness does not depend on it
    auto started = std::chrono::steady_clock::now();
    log.log("wake");
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(woken, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(EventLog, SeveralEntriesBetweenWaitsArriveTogether) {
    EventLog log;
    auto first = log.snapshot();
    log.log("a");
    log.log("b");
    log.log("c");
    auto s = log.wait(first.seq, 1s);
    EXPECT_EQ(s.seq, first.seq + 3);
    EXPECT_EQ(s.entries.size(), 3u);
}

TEST(EventLog, SnapshotIsACopy) {
    EventLog log;
    log.log("a");
    auto s = log.snapshot();
    log.log("b");
    EXPECT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.seq, 1u);
}

} // namespace
} // namespace lumivex
