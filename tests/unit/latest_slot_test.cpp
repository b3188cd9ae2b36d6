// The one-value mailbox behind each unit's delivery.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/latest_slot.h"

using lumivex::LatestSlot;

// put overwrites a value that has not been taken, so of three puts only the last is delivered, and
// try_take leaves the slot empty.
TEST(LatestSlot, ANewerValueReplacesOneNotYetTaken) {
    LatestSlot<std::string> slot;
    EXPECT_FALSE(slot.try_take());
    slot.put("first");
    slot.put("second");
    slot.put("third");
    EXPECT_EQ(slot.try_take(), "third");
    EXPECT_FALSE(slot.try_take());
}

// wait returns true at once while a value is pending; wake releases a waiting thread with no
// value, and wait still reports true.
TEST(LatestSlot, TheWaiterReturnsForAValueOrAWakeUp) {
    LatestSlot<int> slot;
    slot.put(4);
    EXPECT_TRUE(slot.wait()); // a value is there: no waiting
    EXPECT_EQ(slot.try_take(), 4);
    bool woke = false;
    std::thread waiter([&] { woke = slot.wait(); });
    slot.wake();
    waiter.join();
    EXPECT_TRUE(woke);
}

// The flag starts true, so false can only come from the closed wait; after close, later puts are
// dropped and try_take finds nothing.
TEST(LatestSlot, CloseEndsTheWaitAndDropsThePendingValue) {
    LatestSlot<int> slot;
    bool open = true;
    std::thread waiter([&] { open = slot.wait(); });
    slot.close();
    waiter.join();
    EXPECT_FALSE(open);
    slot.put(5); // ignored once closed
    EXPECT_FALSE(slot.try_take());
    EXPECT_FALSE(slot.wait());
}

// The TSL senders wait for a value or their next repeat, whichever comes first.
TEST(LatestSlot, WaitUntilReturnsAtTheDeadlineOrForAValueAndFalseOnceClosed) {
    using Clock = std::chrono::steady_clock;
    LatestSlot<int> slot;
    const auto start = Clock::now();
    // Nothing is put, so the call waits out the full 50 ms and still returns true: true means the
    // slot is open, not that a value came.
    EXPECT_TRUE(slot.wait_until(start + std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(slot.try_take());

    bool open = false;
    std::thread waiter([&] { open = slot.wait_until(Clock::now() + std::chrono::hours(1)); });
    slot.put(7);
    slot.wake();
    waiter.join();
    EXPECT_TRUE(open);
    EXPECT_EQ(slot.try_take(), 7);

    slot.close();
    EXPECT_FALSE(slot.wait_until(Clock::now() + std::chrono::hours(1)));
}
