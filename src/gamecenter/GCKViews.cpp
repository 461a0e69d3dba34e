/*
 * Shows the Game Center screens and gives out the local player's details. Leaderboards,
 * achievements and challenges share one path: check network and sign-in, make the screen, set the
 * shared instance as its delegate, present it on the main thread. Several failure paths can reach
 * the same completion, so it is wrapped in Once and the caller gets a single answer.
 */
#include "gamecenter/GCK.h"

#include "gamecenter/GCKInternal.h"

namespace brimvale::gamecenter {

using gamekit::OptError;

namespace {
// A null leaderboardIdentifier marks a view that needs none; an empty one is a mistake, logged as
// Empty and answered with false.
void showGameCenterView(gamekit::GameCenterViewState state, const std::string* leaderboardIdentifier,
                        std::function<void(bool)> completion) {
  Once<bool> done(std::move(completion));
  try {
    if (leaderboardIdentifier) {
      // The leaderboard view logs first and answers after.
      if (leaderboardIdentifier->empty()) {
        A::handle(GCKError::Code::Empty);
        done(false);
        return;
      }
      if (!A::requireNetworkAndPlayer()) {
        done(false);
        return;
      }
    } else if (!A::requireNetworkAndPlayer([&] { done(false); })) {
      return;
    }
    auto vc = services()->makeGameCenterViewController();
    auto instance = requireSharedInstance();
    vc->setGameCenterDelegate(std::static_pointer_cast<gamekit::GameCenterControllerDelegate>(instance));
    if (leaderboardIdentifier) vc->setLeaderboardIdentifier(*leaderboardIdentifier);
    vc->setViewState(state);
    auto presenter = A::requireDelegate();  // the delegate must be alive to show anything
    // The captured presenter keeps the delegate alive as long as this completion is held. The
    // answer true tells of the presentation, not of the player closing the screen.
    presentOnMain(vc, [done, presenter] { done(true); });
  } catch (const Stop&) {
    done(false);
  }
}
}  // namespace

void GCK::showGameCenterLeaderboard(const std::string& leaderboardIdentifier, std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Leaderboards, &leaderboardIdentifier, std::move(completion));
}

void GCK::showGameCenterAchievements(std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Achievements, nullptr, std::move(completion));
}

void GCK::showGameCenterChallenges(std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Challenges, nullptr, std::move(completion));
}

void GCK::gameCenterViewControllerDidFinish(const std::shared_ptr<gamekit::GameCenterViewController>& vc) {
  vc->dismiss(true, {});
}

void GCK::showCustomBanner(const std::string& title, const std::string& description, std::function<void()> completion) {
  guarded([&] {
    // Without a signed-in player no banner is shown and completion is not called.
    if (!A::requireIdentifiedPlayer()) return;
    services()->showBanner(title, description, std::move(completion));
  });
}

void GCK::showGameCenterAuthentication(std::function<void(bool)> completion) {
  // Without a completion the page is not opened either.
  if (!completion) return;
  completion(services()->openGameCenterURL());
}

void GCK::localPlayerInformation(std::function<void(std::optional<GCKPlayerInformation>)> completion) {
  Once<std::optional<GCKPlayerInformation>> done(std::move(completion));
  const auto nothing = [&] { done(std::nullopt); };  // answers before the failure is logged
  if (!passes([&] { return A::requireNetworkAndPlayer(nothing); }, nothing)) return;
  services()->localPlayer().loadPhotoForSize(
      gamekit::PhotoSize::Normal, [done](std::optional<gamekit::Image> image, OptError error) {
        auto& player = services()->localPlayer();
        GCKPlayerInformation info;
        info.playerID = player.playerID().value_or("");
        info.alias = player.alias().value_or("");
        // A failed photo does not fail the call: the identifier and alias are still handed back,
        // each "" when absent.
        if (!error) info.photo = std::move(image);
        done(std::move(info));
      });
}

}  // namespace brimvale::gamecenter
