/*
 * Pins down which observers a NotificationCenter calls, on which thread and in what order, and
 * what removal guarantees. Observers are registered with a name and either a fixed sender or a
 * sender filter, and a post goes through both tests before the block runs. Two tests race removal
 * against four posting threads and rely on atomics for what they observe. The last two use the
 * main dispatch loop, which the test has to run itself before queued deliveries arrive.
 */
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"

using namespace std::chrono_literals;
using brimvale::foundation::Dictionary;
using brimvale::foundation::Notification;
using brimvale::foundation::NotificationCenter;
namespace d = brimvale::dispatch;

TEST(NotificationCenter, MatchesByNameAndSender) {
  // Both hold the same value, so nothing but their addresses can tell the two senders apart.
  const int a = 0;
  const int b = 0;
  struct Case {
    const char* observedName;
    const void* observedSender;
    const char* postedName;
    const void* postedSender;
    bool called;
  };
  // A null observed sender accepts any post, yet a null posted sender does not satisfy an observer
  // that asked for &a. The empty name lifts only the name test; the sender must still match.
  const Case cases[] = {
      {"Ready", nullptr, "Ready", nullptr, true},
      {"Ready", nullptr, "Ready", &a, true},  // no sender filter: any sender
      {"Ready", &a, "Ready", &a, true},
      {"Ready", &a, "Ready", &b, false},
      {"Ready", &a, "Ready", nullptr, false},
      {"Ready", nullptr, "Gone", nullptr, false},
      {"Ready", nullptr, "ready", nullptr, false},  // names are exact
      {"", nullptr, "Anything", &b, true},          // empty name: every notification
      {"", &a, "Anything", &b, false},
  };
  for (const auto& c : cases) {
    // A new center for each row, so observers of earlier rows cannot add to the count.
    NotificationCenter center;
    int calls = 0;
    center.addObserver(
        c.observedName, [&](const Notification&) { ++calls; }, c.observedSender);
    center.post(c.postedName, c.postedSender);
    EXPECT_EQ(calls, c.called ? 1 : 0)
        << c.observedName << " / " << c.postedName << " / " << (c.postedSender == &a);
  }
}

TEST(NotificationCenter, ASenderFilterDecidesWhichSendersAreHeard) {
  const int a = 0;
  const int b = 0;
  NotificationCenter center;
  std::vector<const void*> heard;
  std::vector<const void*> asked;
  // The filter receives the sender of the post, null included, and its answer decides whether the
  // block runs. Here &a and null pass while &b is turned away.
  center.addObserverForSenders(
      "Ready", [&](const Notification& n) { heard.push_back(n.sender); },
      [&](const void* sender) {
        asked.push_back(sender);
        return sender == nullptr || sender == &a;
      });
  // A missing filter takes no sender at all (not every sender).
  int unfiltered = 0;
  center.addObserverForSenders(
      "Ready", [&](const Notification&) { ++unfiltered; }, nullptr);
  for (const void* sender : std::vector<const void*>{&a, &b, nullptr}) {
    center.post("Ready", sender);
  }
  center.post("Other", &a);
  EXPECT_EQ(heard, (std::vector<const void*>{&a, nullptr}));
  // The three "Ready" posts consult the filter once each and in order; the name is compared first,
  // so "Other" does not reach it.
  EXPECT_EQ(asked, (std::vector<const void*>{&a, &b, nullptr})) << "asked only for the observed name";
  EXPECT_EQ(unfiltered, 0);

  // The application's own sender is one identity for the process, and not "any sender".
  EXPECT_NE(brimvale::foundation::applicationSender(), nullptr);
  EXPECT_EQ(brimvale::foundation::applicationSender(), brimvale::foundation::applicationSender());
  int fromApp = 0;
  center.addObserver(
      "Active", [&](const Notification&) { ++fromApp; }, brimvale::foundation::applicationSender());
  center.post("Active", &a);
  center.post("Active", nullptr);
  center.post("Active", brimvale::foundation::applicationSender());
  // Of the three posts only the last carries the application's sender; &a and null are both
  // refused.
  EXPECT_EQ(fromApp, 1);
}

TEST(NotificationCenter, RemovalWaitsForASenderFilterInProgress) {
  NotificationCenter center;
  std::atomic<bool> inside{false};
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  const int sender = 0;
  // The filter refuses every sender, so the observer block does not run and removal can only be
  // waiting for the filter itself.
  const auto token = center.addObserverForSenders(
      "Tick", [](const Notification&) {},
      [&](const void*) {
        inside = true;
        ++asked;
        // Widens the moment in which removal can meet a running filter.
        std::this_thread::sleep_for(1ms);
        inside = false;
        return false;
      });
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      while (!stop) center.post("Tick", &sender);
    });
  }
  while (asked < 20) std::this_thread::yield();
  // Called while the four threads are still posting and after at least 20 filter calls, so it
  // competes with real traffic.
  center.removeObserver(token);
  EXPECT_FALSE(inside.load()) << "the filter may hold what the observer owned";
  const int atRemoval = asked.load();
  // The posters keep going during this pause, so an unchanged count shows that their posts no
  // longer reach the filter. Stopping them first would prove nothing.
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_EQ(asked.load(), atRemoval);
}

TEST(NotificationCenter, CallsObserversInOrderOnTheCallersThreadWithTheUserInfo) {
  NotificationCenter center;
  const int sender = 0;
  std::vector<int> order;
  std::thread::id thread;
  Dictionary info;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because each block needs its own; everything else is shared
    // with the test by reference.
    center.addObserver("Changed", [&, i](const Notification& n) {
      order.push_back(i);
      thread = std::this_thread::get_id();
      info = n.userInfo;
      EXPECT_EQ(n.sender, &sender);
      EXPECT_EQ(n.name, "Changed");
    });
  }
  // Posting from a second thread separates "the caller's thread" from the thread that registered
  // the observers.
  std::thread poster([&] { center.post("Changed", &sender, Dictionary{{"score", 7}}); });
  // Taken before join(), after which the thread object no longer has an id.
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(thread, posterId);
  EXPECT_EQ(info, (Dictionary{{"score", 7}}));
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalledAfterwards) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Declared ahead of the observers because the blocks capture the tokens by reference and read
  // them only when a post runs, by which time they have been assigned.
  brimvale::foundation::ObserverToken second = 0;
  brimvale::foundation::ObserverToken self = 0;
  center.addObserver("N", [&](const Notification&) {
    calls.push_back("first");
    center.removeObserver(second);
  });
  second = center.addObserver("N", [&](const Notification&) { calls.push_back("second"); });
  // Removing itself from inside its own call returns at once.
  self = center.addObserver("N", [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);
  });
  // Added during a post: not part of that post.
  center.addObserver("N", [&](const Notification&) {
    calls.push_back("last");
    center.addObserver("N", [&](const Notification&) { calls.push_back("added"); });
  });
  center.post("N");
  // "second" was registered when the post began but had been removed by "first" before its turn,
  // so it is skipped.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "last"}));
  calls.clear();
  center.post("N");
  // "last" registers one more "added" observer during this post too, and that one is again left
  // out until a later post.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last", "added"}));
  center.removeObserver(12345);  // unknown token: nothing happens
}

TEST(NotificationCenter, RemovalWaitsForACallInProgressOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  // Here it is the observer block that is slow, so removal has to wait for the block and not for a
  // filter.
  const auto token = center.addObserver("Tick", [&](const Notification&) {
    inside = true;
    ++calls;
    std::this_thread::sleep_for(1ms);
    inside = false;
  });
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      while (!stop) center.post("Tick");
    });
  }
  while (calls < 20) std::this_thread::yield();
  center.removeObserver(token);
  // Once removal returns the block is neither running nor ever called again.
  EXPECT_FALSE(inside.load());
  // The posters are still running, so any later call would raise the count above this snapshot.
  const int atRemoval = calls.load();
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_EQ(calls.load(), atRemoval);
}

TEST(NotificationCenter, PostOnMainDeliversOnTheMainThread) {
  NotificationCenter center;
  std::vector<bool> onMain;
  center.addObserver("Main", [&](const Notification&) { onMain.push_back(d::isMainThread()); });

  center.postOnMain(Notification{"Main", nullptr, {}});
  EXPECT_EQ(onMain, (std::vector<bool>{true}));  // already on main: delivered at once

  // The thread has finished by the next line, yet its notification is only queued, because nothing
  // has run the main loop since.
  std::thread([&] { center.postOnMain(Notification{"Main", nullptr, {}}); }).join();
  EXPECT_EQ(onMain.size(), 1u);  // waits for the loop
  // Runs the loop until the second delivery arrives; the 10 seconds only keep a lost delivery from
  // hanging the test.
  EXPECT_TRUE(d::runMainUntil([&] { return onMain.size() == 2; }, 10s));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST(NotificationCenter, DeliveryQueuedForMainSurvivesTheCenter) {
  // Lives outside the block below because the queued delivery writes to it after the center is
  // gone.
  int calls = 0;
  {
    NotificationCenter center;
    center.addObserver("Late", [&](const Notification&) { ++calls; });
    std::thread([&] { center.postOnMain(Notification{"Late", nullptr, {}}); }).join();
  }
  bool drained = false;
  // Queued behind the pending delivery, so once this marker has run the delivery has had its turn.
  // Waiting on the call count instead could not notice a second delivery.
  d::main().async([&] { drained = true; });
  EXPECT_TRUE(d::runMainUntil([&] { return drained; }, 10s));
  EXPECT_EQ(calls, 1);
}
