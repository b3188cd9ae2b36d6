// The one-value mailbox behind each unit's writer.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "latest_slot.h"

using lumivex::LatestSlot;

TEST(LatestSlot, ANewerValueReplacesOneNotYetTaken) {
    LatestSlot<std::string> slot;
    slot.put("first");
    slot.put("second");
    slot.put("third");
    EXPECT_EQ(slot.take(), "third");
    slot.put("fourth");
    EXPECT_EQ(slot.take(), "fourth");
}

TEST(LatestSlot, CloseWakesTheWaiterAndEndsTheSlotForGood) {
    LatestSlot<int> slot;
    std::optional<int> taken = 1;
    std::thread consumer([&] { taken = slot.take(); });
    slot.close();
    consumer.join();
    EXPECT_FALSE(taken);
    slot.put(5); // ignored once closed
    EXPECT_FALSE(slot.take());
}

TEST(LatestSlot, APendingValueIsDroppedOnClose) {
    LatestSlot<int> slot;
    slot.put(7);
    slot.close();
    EXPECT_FALSE(slot.take());
}
