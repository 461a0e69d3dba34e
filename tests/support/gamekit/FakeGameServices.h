#pragma once
// Scripted game services for tests. Set the answers first, then drive the code under test; every
// call is recorded. Completions run inline or, like the real services, on another thread
// (Delivery::OtherThread); drain() waits until all of those have run.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch/Dispatch.h"
#include "gamekit/GameKit.h"
#include "gamekit/LocalStore.h"

namespace brimvale::gamekit {

class FakeViewControllerRecord {
public:
  int presented = 0;
  int dismissed = 0;
  bool lastAnimated = false;
};

// A view controller that records how it was presented and dismissed, and completes at once.
template <class Base>
class RecordingViewController : public Base {
public:
  void present(bool animated, std::function<void()> completion) override {
    note(&FakeViewControllerRecord::presented, animated, completion);
  }
  void dismiss(bool animated, std::function<void()> completion) override {
    note(&FakeViewControllerRecord::dismissed, animated, completion);
  }
  FakeViewControllerRecord record() const {
    std::lock_guard lock(recordMutex_);
    return record_;
  }

private:
  void note(int FakeViewControllerRecord::*count, bool animated, const std::function<void()>& completion) {
    {
      std::lock_guard lock(recordMutex_);
      ++(record_.*count);
      record_.lastAnimated = animated;
    }
    if (completion) completion();
  }
  mutable std::mutex recordMutex_;
  FakeViewControllerRecord record_;
};

class FakeGameCenterViewController final : public RecordingViewController<GameCenterViewController> {};

class FakeMatchmakerViewController final : public RecordingViewController<MatchmakerViewController> {
public:
  std::optional<MatchRequest> request;
  std::optional<Invite> invite;
};

class FakeLoginViewController final : public ViewController {
public:
  void present(bool animated, std::function<void()> completion) override;
  void dismiss(bool animated, std::function<void()> completion) override;
  std::atomic<int> presented{0};
};

class FakeGameServices;

class FakeMatch final : public Match, public std::enable_shared_from_this<FakeMatch> {
public:
  FakeMatch(FakeGameServices& services, std::vector<Player> players, std::int64_t expected);
  std::vector<Player> players() const override;
  std::int64_t expectedPlayerCount() const override;
  void setDelegate(std::weak_ptr<MatchDelegate> delegate) override;
  OptError sendDataToAllPlayers(const std::vector<std::uint8_t>& data, MatchSendDataMode mode) override;
  void disconnect() override;

  void setExpectedPlayerCount(std::int64_t expected);
  void setSendError(OptError error);
  std::vector<std::vector<std::uint8_t>> sent() const;
  int disconnects() const;
  std::shared_ptr<MatchDelegate> delegate() const;

  // Deliver match events to the delegate the way the services would (see Delivery).
  void receive(std::vector<std::uint8_t> data, std::string fromPlayerID);
  void changeState(std::string playerID, PlayerConnectionState state);
  void fail(OptError error);

private:
  FakeGameServices& services_;
  mutable std::mutex mutex_;
  std::vector<Player> players_;
  std::int64_t expected_;
  std::weak_ptr<MatchDelegate> delegate_;
  OptError sendError_;
  std::vector<std::vector<std::uint8_t>> sent_;
  int disconnects_ = 0;
};

class FakeGameServices final : public GameServices, public LocalPlayer {
public:
  enum class Delivery { Inline,
                        OtherThread };
  FakeGameServices();
  ~FakeGameServices() override;

  void setDelivery(Delivery delivery);
  // Runs `block` as a completion is delivered: inline or on the fake's own thread.
  void deliver(std::function<void()> block);
  // Waits until every completion delivered on the other thread (and what they started) has run.
  void drain();

  // ---- Local player ----
  // Changes the sign-in; with `notify`, posts the authentication-change notification on the
  // calling thread.
  void setAuthenticated(bool authenticated, bool notify = true);
  void setPlayer(std::string playerID, std::optional<std::string> alias);
  // What happens when a handler is installed: sign in at once (default), answer with a sign-in
  // view controller, answer with an error, or nothing (the test calls lastHandler() itself).
  enum class AuthAnswer { SignIn,
                          OfferLogin,
                          Fail,
                          Nothing };
  std::atomic<AuthAnswer> authAnswer{AuthAnswer::SignIn};
  int handlersInstalled() const;
  AuthenticateHandler lastHandler() const;
  std::optional<Image> photo;
  OptError photoError;

  // ---- Scores ----
  // Scores that name a player are refused unless that player is signed in, as by the services.
  OptError reportError;
  std::vector<Score> reportedScores() const;
  // The kept scores of every player, oldest first; kept as the local store keeps them.
  std::vector<PendingScore> keptScores();
  std::optional<std::vector<LeaderboardPtr>> leaderboards;
  OptError leaderboardsError;
  std::function<void()> beforeLeaderboardsAnswer;
  std::optional<std::vector<Score>> scores;
  std::optional<Score> localPlayerScore;
  OptError scoresError;
  std::vector<LeaderboardPtr> scoreRequests() const;

  // ---- Achievements ----
  std::optional<std::vector<AchievementDescriptionPtr>> descriptions;
  OptError descriptionsError;
  std::optional<std::vector<AchievementPtr>> achievements;
  OptError achievementsError;
  struct ReportedAchievement {
    std::string identifier;
    double percent;
    bool showsCompletionBanner;
  };
  std::vector<ReportedAchievement> reportedAchievements() const;
  OptError resetError;
  int resets() const;
  int descriptionLoads() const;
  struct Banner {
    std::string title;
    std::string message;
  };
  std::vector<Banner> banners() const;

  // ---- Views ----
  std::vector<std::shared_ptr<FakeGameCenterViewController>> gameCenterViewControllers() const;
  bool openURLAnswer = true;
  int openURLCalls() const;

  // ---- Matches ----
  bool offerMatchmaker = true;
  std::vector<std::shared_ptr<FakeMatchmakerViewController>> matchmakers() const;
  std::vector<MatchPtr> finishedMatches() const;
  std::optional<std::vector<Player>> loadedPlayers;
  OptError playersError;
  std::vector<std::vector<std::string>> playerLoads() const;

  // GameServices
  LocalPlayer& localPlayer() override { return *this; }
  void reportScores(std::vector<Score> scores, std::function<void(OptError)> completion) override;
  void loadLeaderboards(std::function<void(std::optional<std::vector<LeaderboardPtr>>, OptError)> completion) override;
  void loadScores(LeaderboardPtr request,
                  std::function<void(std::optional<std::vector<Score>>, OptError)> completion) override;
  void addPendingScore(const PendingScore& score,
                       std::function<void(std::vector<PendingScore> dropped)> completion) override;
  void reportPendingScores(const std::string& playerID, PendingReportCompletion completion) override;
  void loadAchievementDescriptions(
      std::function<void(std::optional<std::vector<AchievementDescriptionPtr>>, OptError)> completion) override;
  void loadAchievements(std::function<void(std::optional<std::vector<AchievementPtr>>, OptError)> completion) override;
  void reportAchievements(std::vector<AchievementPtr> achievements, std::function<void(OptError)> completion) override;
  void resetAchievements(std::function<void(OptError)> completion) override;
  void showBanner(const std::string& title, const std::string& message, std::function<void()> completion) override;
  std::shared_ptr<GameCenterViewController> makeGameCenterViewController() override;
  bool openGameCenterURL() override;
  std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const MatchRequest& request) override;
  std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const Invite& invite) override;
  void finishMatchmakingForMatch(const MatchPtr& match) override;
  void loadPlayersForIdentifiers(const std::vector<std::string>& playerIDs,
                                 std::function<void(std::optional<std::vector<Player>>, OptError)> completion) override;

  // LocalPlayer
  bool isAuthenticated() const override;
  std::optional<std::string> playerID() const override;
  std::optional<std::string> alias() const override;
  void setAuthenticateHandler(AuthenticateHandler handler) override;
  void loadPhotoForSize(PhotoSize size, std::function<void(std::optional<Image>, OptError)> completion) override;

private:
  mutable std::mutex mutex_;
  std::atomic<Delivery> delivery_{Delivery::Inline};
  std::unique_ptr<dispatch::SerialQueue> queue_;
  std::atomic<int> outstanding_{0};
  std::atomic<bool> authenticated_{false};
  std::string playerID_ = "G:1";
  std::optional<std::string> alias_ = std::string("Ann");
  int handlersInstalled_ = 0;
  AuthenticateHandler handler_;
  std::vector<Score> reported_;
  std::vector<LeaderboardPtr> scoreRequests_;
  LocalStore kept_{":memory:"};
  std::vector<ReportedAchievement> reportedAchievements_;
  int resets_ = 0;
  int descriptionLoads_ = 0;
  std::vector<Banner> banners_;
  std::vector<std::shared_ptr<FakeGameCenterViewController>> gameCenterVCs_;
  int openURLCalls_ = 0;
  std::vector<std::shared_ptr<FakeMatchmakerViewController>> matchmakers_;
  std::vector<MatchPtr> finished_;
  std::vector<std::vector<std::string>> playerLoads_;
};

}  // namespace brimvale::gamekit
