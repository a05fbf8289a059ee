#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Observable.h"

using namespace quorvel;

TEST(ObservableTest, NotifiesOnlyWhenAWholeAssignmentChangesTheValue) {
    Observable<std::string> state("idle");
    std::vector<std::string> seen;
    auto sub = state.observe([&](const std::string& v) { seen.push_back(v); });
    state.set("idle");
    state.set("recording");
    state = "recording";
    state = "idle";
    EXPECT_EQ(seen, (std::vector<std::string>{"recording", "idle"}));
    sub.reset();
    state.set("gone");
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ObservableTest, InPlaceChangesAlwaysNotify) {
    Observable<std::vector<int>> list;
    int calls = 0;
    auto sub = list.observe([&](const std::vector<int>&) { ++calls; });
    list.mutate([](auto& v) { v.push_back(1); });
    list.mutate([](auto&) {});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(list.get(), std::vector<int>{1});
}

TEST(ObservableTest, OneShotTrackingFiresOnceBeforeTheNewValueIsStored) {
    Observable<int> value(1);
    std::vector<int> seenAtFire;
    value.observeOnce([&] { seenAtFire.push_back(value.get()); });
    value.set(2);
    value.set(3);  // not re-armed: nothing fires
    EXPECT_EQ(seenAtFire, std::vector<int>{1});
    value.observeOnce([&] { seenAtFire.push_back(value.get()); });
    value.set(3);  // equal: no change, stays armed
    value.set(4);
    EXPECT_EQ(seenAtFire, (std::vector<int>{1, 3}));
}

TEST(ObservableTest, SubscriptionOutlivingTheObservableIsHarmless) {
    Subscription sub;
    {
        Observable<int> value;
        sub = value.observe([](int) {});
    }
    sub.reset();
    SUCCEED();
}

TEST(ObservableTest, ObserverMayUnsubscribeItselfWhileNotified) {
    Observable<int> value;
    int calls = 0;
    Subscription sub;
    sub = value.observe([&](int) {
        ++calls;
        sub.reset();
    });
    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, 1);
}
