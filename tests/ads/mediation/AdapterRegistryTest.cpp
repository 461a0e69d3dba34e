// The registry of adapter classes by name, the class checks, and the adapter names every ad
// request advertises.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeAdapters.h"
#include "ads/core/DVAApplication.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMediation.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVAMediationHooks.h"

namespace brimvale::ads {
namespace {

using testing::FakeAdapterScope;

TEST(AdapterRegistryTest, ClassChecksFollowWhatTheClassCanMake) {
  FakeAdapterScope scope;
  DVAMAdapterClass rewardedOnly("RewardOnly");
  // The maker returns nothing, yet the class passes both checks below: what counts is that a maker
  // is set, not what it produces.
  rewardedOnly.makeRewardedAdapter = [](auto) { return nullptr; };
  DVAMAdapterClass old = testing::fakeAdapterClass("Old", testing::FakeBehaviour::Fill);
  // Only the flag changes. The maker stays in place, so the class is still an adapter class and
  // fails the API check alone.
  old.implementsCurrentAPI = false;
  DVAMAdapterClass plain("Plain");
  scope.add(rewardedOnly);
  scope.add(old);
  scope.add(plain);

  EXPECT_TRUE(DVAMAdNetworkAdapterChecks::classIsAdapterClass(rewardedOnly));
  EXPECT_TRUE(DVAMAdNetworkAdapterChecks::classImplementsCurrentAdapterAPI(rewardedOnly));
  EXPECT_TRUE(DVAMAdNetworkAdapterChecks::classIsAdapterClass(old));
  EXPECT_FALSE(DVAMAdNetworkAdapterChecks::classImplementsCurrentAdapterAPI(old));
  EXPECT_FALSE(DVAMAdNetworkAdapterChecks::classIsAdapterClass(plain));
  // FakeFill comes from the scope and Missing is registered nowhere. Old stays in the result
  // although its API is old, so this filter looks for a banner maker and leaves the API question
  // to the other check.
  EXPECT_EQ(DVAMAdNetworkAdapterChecks::availableAdapterNamesInSet({"RewardOnly", "Old", "Plain", "Missing", "FakeFill"}),
            (std::set<std::string>{"FakeFill", "Old"}))
      << "a reward-only class, a plain class and an unknown name are no banner adapters";
}

TEST(AdapterRegistryTest, AdvertisedAdapterNamesComeFromTheRegistryAndReachEveryRequest) {
  FakeAdapterScope scope;
  DVAMAdapterClass builtIn = testing::fakeAdapterClass(kDVAMAdapterHTML, testing::FakeBehaviour::Fill);
  scope.add(builtIn);

  // The scope has registered FakeFill and its siblings too. Without a list of candidates they are
  // left out, because registration alone advertises only built-in names.
  DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames(std::nullopt);
  EXPECT_EQ(DVAApplication::sharedInstance().availableAdapterNames(), (std::vector<std::string>{kDVAMAdapterHTML}))
      << "no list: the registered built-in adapters alone";

  DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames(
      std::vector<std::string>{"FakeFill", "NotLinked", "FakeNoFill"});
  // The advertised list comes out sorted, so the expected one is sorted as well and the test need
  // not know where the constant's text falls.
  std::vector<std::string> expected{kDVAMAdapterHTML, "FakeFill", "FakeNoFill"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DVAApplication::sharedInstance().availableAdapterNames(), expected);

  DVARequest request;
  auto parameters = request.persistentParameters();
  ASSERT_TRUE(parameters.count("adapters"));
  const auto* adapters = parameters.at("adapters").get<foundation::Array>();
  ASSERT_NE(adapters, nullptr);
  ASSERT_EQ(adapters->size(), expected.size());
  // The size assertion above keeps this index inside both lists.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(*(*adapters)[i].get<std::string>(), expected[i]);
}

TEST(AdapterRegistryTest, InstallingMediationFillsTheRequestSideHooks) {
  FakeAdapterScope scope;
  DVAMAdapterClass builtIn = testing::fakeAdapterClass(kDVAMAdapterHTML, testing::FakeBehaviour::Fill);
  scope.add(builtIn);
  // Hooks are process-wide, so they are emptied first. Otherwise hooks installed earlier could
  // make the checks after the install pass by themselves.
  DVASetMediationHooks({});
  DVAMediationHooks none = DVAInstalledMediationHooks();
  EXPECT_FALSE(none.updateAvailableAdapterNames);
  EXPECT_FALSE(none.makeSlotExtension);
  EXPECT_FALSE(none.makeRewardedClipAdExtension);

  DVAMInstallMediation();
  DVAMediationHooks hooks = DVAInstalledMediationHooks();
  // The names the SDK constants list reach every request, as far as adapters for them exist.
  ASSERT_TRUE(hooks.updateAvailableAdapterNames);
  // The name list lives in the shared application object and each update replaces it: NotLinked is
  // dropped for want of a class, and a FakeFill advertised earlier must not show up again.
  hooks.updateAvailableAdapterNames(std::vector<std::string>{"FakeNoFill", "NotLinked"});
  std::vector<std::string> expected{kDVAMAdapterHTML, "FakeNoFill"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DVAApplication::sharedInstance().availableAdapterNames(), expected);
  // Going back to no list also removes FakeNoFill, which the previous call had put there.
  hooks.updateAvailableAdapterNames(std::nullopt);
  EXPECT_EQ(DVAApplication::sharedInstance().availableAdapterNames(), (std::vector<std::string>{kDVAMAdapterHTML}));

  // A slot and a rewarded ad each get a mediation side of their own, with no network on show.
  ASSERT_TRUE(hooks.makeSlotExtension);
  auto slotSide = hooks.makeSlotExtension({});
  ASSERT_NE(slotSide, nullptr);
  EXPECT_EQ(slotSide->receivedAdapterClassName(), std::nullopt);
  ASSERT_TRUE(hooks.makeRewardedClipAdExtension);
  auto rewardedSide = hooks.makeRewardedClipAdExtension({});
  ASSERT_NE(rewardedSide, nullptr);
}

}  // namespace
}  // namespace brimvale::ads
