#include "network/Reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "dispatch/Dispatch.h"

using namespace brimvale;
using network::Reachability;

namespace {

struct SourceGuard {
  ~SourceGuard() { Reachability::setSourceForTesting({}); }
};

TEST(Reachability, ConnectedOnlyWhenReachableWithoutConnectionRequired) {
  struct Case {
    std::optional<network::Flags> flags;
    bool connected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {0u, false},
      {network::kFlagReachable, true},
      {network::kFlagReachable | network::kFlagIsWWAN, true},
      {network::kFlagReachable | network::kFlagTransientConnection, true},
      {network::kFlagReachable | network::kFlagConnectionRequired, false},
      {network::kFlagConnectionRequired, false},
  };
  SourceGuard guard;
  for (const Case& c : cases) {
    Reachability::setSourceForTesting([&] { return c.flags; });
    EXPECT_EQ(Reachability::isConnectedToNetwork(), c.connected)
        << (c.flags ? std::to_string(*c.flags) : "unreadable");
    EXPECT_EQ(Reachability::flags(), c.flags);
  }
}

TEST(Reachability, ObserversHearChangesOnTheMainQueue) {
  SourceGuard guard;
  std::atomic<network::Flags> current{0};
  Reachability::setSourceForTesting([&] { return std::optional<network::Flags>(current.load()); });
  std::vector<std::optional<network::Flags>> seen;
  bool onMain = true;
  const auto token = Reachability::addObserver([&](std::optional<network::Flags> flags) {
    onMain = onMain && dispatch::isMainThread();
    seen.push_back(flags);
  });
  current = network::kFlagReachable;
  Reachability::notifyChanged();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return seen.size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(seen[0], network::kFlagReachable);
  EXPECT_TRUE(onMain);

  Reachability::removeObserver(token);
  Reachability::notifyChanged();
  bool marker = false;
  dispatch::main().async([&] { marker = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return marker; }, std::chrono::seconds(5)));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Reachability, SystemMonitorAnswersWithoutAnInjectedSource) {
  // GLib's monitor always gives flags (its fallback monitor when netlink is unavailable).
  Reachability::setSourceForTesting({});
  const auto flags = Reachability::flags();
  EXPECT_TRUE(flags.has_value());
}

}  // namespace
