#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVALTR.h"
#include "uikit/Application.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;

struct Slot : DVASlotState {
  bool mediating = false;
  bool isMediating() const override { return mediating; }
};

std::int64_t integer(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? INT64_MIN : *it->second.get<std::int64_t>();
}

TEST(StatisticsTest, SnapshotsCountersAndSequenceNumbers) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  EXPECT_EQ(integer(app->statistics()->dictionary(), "preqs"), -1);
  Slot slot;
  auto first = app->nextRequestStatisticsDictionaryForSlot(slot);
  auto second = app->nextRequestStatisticsDictionaryForSlot(slot);
  slot.mediating = true;
  auto third = app->nextRequestStatisticsDictionaryForSlot(slot);
  EXPECT_EQ(integer(first, "preqs"), 0);
  EXPECT_EQ(integer(second, "preqs"), 1);
  EXPECT_EQ(integer(third, "preqs"), 0);
  EXPECT_EQ(integer(first, "basets"), integer(third, "basets"));
  EXPECT_LE(integer(first, "currts"), integer(second, "currts"));
  EXPECT_EQ(integer(second, "seq_num"), integer(first, "seq_num") + 1);
  EXPECT_EQ(app->nextSequenceNumberAsString(), "4");  // the incremented "seq_num"
  app->incrementTotalAdClickCount();
  EXPECT_EQ(integer(app->statistics()->dictionary(), "pclick"), 1);
  EXPECT_EQ(first.at("session_id"), foundation::Value(app->currentSession().uniqueID()));
}

TEST(StatisticsTest, NotificationsCoalesceAndStopAfterFinishing) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  auto ad = std::make_shared<DVAStatisticDictionary>(app);
  ad->incrementNumberForKey("pimp", true);
  ad->setObjectForKey("x", "k", true);
  ad->addObjectToArrayWithKey(1, "a", true);
  ad->setObjectForKey("y", "quiet", false);
  ad->didFinishModifying();  // waits for the notification
  EXPECT_EQ(app->pendingAdStatistics().size(), 1u);
  EXPECT_TRUE(app->pendingAdStatistics().empty());
  ad->incrementNumberForKey("pimp", true);
  EXPECT_EQ(integer(ad->dictionary(), "pimp"), 1);
  EXPECT_EQ(ad->delegate(), nullptr);
  app->didNotSendAdStatistics({ad});
  EXPECT_EQ(app->pendingAdStatistics().size(), 1u);
  // Arithmetic on a text and appending to a non-array are ignored.
  auto d = std::make_shared<DVAStatisticDictionary>();
  d->setObjectForKeyedSubscript("t", "n");
  d->incrementNumberForKey("n", false);
  d->addObjectToArrayWithKey(1, "n", false);
  EXPECT_EQ(d->objectForKeyedSubscript("n"), foundation::Value("t"));
}

TEST(StatisticsTest, DescriptionShowsQueueAndStatistics) {
  auto d = std::make_shared<DVAStatisticDictionary>(std::weak_ptr<DVAStatisticDictionaryDelegate>{}, "q.label");
  d->setObjectForKeyedSubscript(5, "n");
  std::string text = d->description();
  EXPECT_EQ(text.rfind("<DVAStatisticDictionary: 0x", 0), 0u) << text;
  EXPECT_NE(text.find(">\nqueue: q.label\nstatistics: {\n  \"n\": 5\n}"), std::string::npos) << text;
  // Without a JSON form (a date) the statistics are still shown, in their plain form.
  d->setObjectForKeyedSubscript(foundation::Date{}, "when");
  text = d->description();
  EXPECT_NE(text.find("\nstatistics: " + foundation::describe(d->dictionary())), std::string::npos) << text;
}

TEST(StatisticsTest, PlaceholderWindowIsMadeOnceAndStaysHidden) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  uikit::Window& window = app->placeholderWindow();
  EXPECT_EQ(&app->placeholderWindow(), &window);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window.native())));
}

TEST(StatisticsTest, ClickAndReturnRecordsATimePair) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  auto ad = std::make_shared<DVAStatisticDictionary>(app);
  ad->setObjectForKeyedSubscript(std::int64_t{7}, "tclickcurr");
  app->willLeaveApplicationDueToClickOnAd(ad);
  app->didBecomeActive();
  app->didBecomeActive();  // nothing pending any more
  auto tclick = ad->objectForKeyedSubscript("tclick");
  ASSERT_TRUE(tclick);
  ASSERT_EQ(tclick->get<foundation::Array>()->size(), 1u);
  EXPECT_EQ((*tclick->get<foundation::Array>())[0].get<foundation::Array>()->front(), foundation::Value(std::int64_t{7}));
}

TEST(StatisticsTest, AdapterStatisticsSurviveARelaunch) {
  TempDir dir;
  auto file = dir.path() / "d.plist";
  {
    foundation::UserDefaults defaults(file);
    DVASlotStatistics stats(defaults);
    stats.setIdentifier("unit-9");
    stats.startTimingAdapter();
    stats.endTimingAdapterWithExitCode(0);
    stats.startTimingAdapter();
    stats.endTimingAdapterWithExitCode(3);
    EXPECT_EQ(stats.adapterExitCodesParameter(), "0,3");
    stats.flush();
  }
  foundation::UserDefaults defaults(file);
  DVASlotStatistics next(defaults);
  next.setIdentifier("unit-9");
  EXPECT_EQ(next.adapterExitCodesParameter(), "0,3");
  std::string durations = next.adapterDurationsParameter();
  EXPECT_EQ(std::count(durations.begin(), durations.end(), ','), 1);
  next.resetTimingAdapters();
  EXPECT_EQ(next.adapterExitCodesParameter(), "");
  EXPECT_EQ(next.adapterDurationsParameter(), "");
}

TEST(StatisticsTest, RadiviVazuIdsAreUniqueAcrossThreads) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  std::vector<std::uint64_t> ids(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { ids[i] = app->nextRadiviVazuID(); });
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(StartupTest, EarlyActivitiesRunOnceWhicheverTriggerComesFirst) {
  TempDir dir;
  brimvale::testing::ScopedXdgHome home(dir.path());
  std::atomic<int> mraid{0};
  DVAEarlyActivityHooks hooks;
  hooks.allowMRAIDInterceptor = [&] { ++mraid; };
  DVAApplication::setEarlyActivityHooks(hooks);
  std::thread slot([] { DVAApplication::initializeSlotClass(); });
  std::thread request([] { DVAApplication::initializeRequestClass(); });
  foundation::NotificationCenter::defaultCenter().post(uikit::kApplicationDidFinishLaunchingNotification, foundation::applicationSender());
  slot.join();
  request.join();
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(mraid.load(), 1);
  EXPECT_EQ(DVAApplication::earlyActivitySteps(),
            (std::vector<std::string>{"device", "mraid", "tokens", "pinger", "purchases", "crashes", "calendar_files"}));
  EXPECT_TRUE(DVAApplication::sharedInstance().appFinishedLaunching());
}

TEST(LTRTest, SamplingAndTheReportUrl) {
  TempDir dir;
  brimvale::testing::LoopbackHttpServer server;
  for (double probability : {0.0, 1.0}) {
    foundation::UserDefaults defaults(dir.path() / ("d" + std::to_string(probability) + ".plist"));
    defaults.set("/deviri/ads/ltr_reporting_probability", std::to_string(probability));
    DVALTR ltr(defaults, server.baseURL() + "/ltr");
    auto recorder = ltr.timeRecorderForAction("load_ad_ios");
    EXPECT_EQ(recorder == nullptr, probability == 0.0);
    if (!recorder) continue;
    DVALTRVariableTiming v("rur_ios", 10.0);
    v.setLength(0.2505);
    recorder->addCompletedVariable(v);
    DVALTRVariableTiming invalid("bad", -1);
    invalid.setLength(1);
    recorder->addCompletedVariable(invalid);
    recorder->setCustomizedParameterValueForKey("q 1", "gqi");
    ltr.sendReport();
    ltr.sendReport();  // nothing new: the valid variable was reported
    ltr.flush();
  }
  // The reports leave through the application's HTTP client, each on its own connection, so
  // they may arrive in either order.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.path > b.path; });
  EXPECT_EQ(requests[0].path,
            "/ltr?s=dva_sdk&v=3&action=load_ad_ios&e=vaza-lib-ios-3.2.0&it=rur_ios.251"
            "&sdkVersion=vaza-lib-ios-3.2.0&gqi=q%201");
  EXPECT_EQ(requests[1].path,
            "/ltr?s=dva_sdk&v=3&action=load_ad_ios&e=vaza-lib-ios-3.2.0&it&sdkVersion=vaza-lib-ios-3.2.0&gqi=q%201");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("user-agent").rfind("DeviriLtr/1.0 (", 0), 0u);
  }
}

TEST(LTRTest, AdServerSettingFollowsTheServiceUrlRule) {
  struct Case {
    const char* setting;
    std::string expected;
  } cases[] = {
      {"https://ads.example.test/", "https://ads.example.test"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://ads.example.test", ""},  // plain http only to a loopback address
      {"https://user:secret@ads.example.test", ""},
      {"ftp://127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    brimvale::testing::ScopedEnv setting("BRIMVALE_AD_SERVER_URL", c.setting);
    EXPECT_EQ(DVAConfiguredAdServerURL(), c.expected) << c.setting;
  }
}

// The house-ad host starts on a thread of its own: the first reader of the address waits for it,
// a failed start leaves the configured host, and an address set later replaces the waiting one.
TEST(LTRTest, AnAdHostStillStartingIsWaitedFor) {
  brimvale::testing::ScopedEnv setting("BRIMVALE_AD_SERVER_URL", "https://configured.example.test");
  std::promise<std::optional<std::string>> started;
  DVASetAdServerBaseURLOnceStarted(started.get_future().share());
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started.set_value("http://127.0.0.1:4711");
  });
  EXPECT_EQ(DVAAdServerBaseURL(), "http://127.0.0.1:4711");
  host.join();
  EXPECT_EQ(DVAAdServerBaseURL(), "http://127.0.0.1:4711");

  std::promise<std::optional<std::string>> failed;
  DVASetAdServerBaseURLOnceStarted(failed.get_future().share());
  failed.set_value(std::nullopt);
  EXPECT_EQ(DVAAdServerBaseURL(), "https://configured.example.test");

  std::promise<std::optional<std::string>> replaced;
  DVASetAdServerBaseURLOnceStarted(replaced.get_future().share());
  DVASetAdServerBaseURL("http://127.0.0.1:4712");
  EXPECT_EQ(DVAAdServerBaseURL(), "http://127.0.0.1:4712") << "not waiting for a start that no longer counts";
  DVASetAdServerBaseURL("");
}

TEST(LTRTest, VariablesAndDeviceVersion) {
  DVALTRTimeRecorder recorder("a");
  recorder.startTimingVariableWithName("x");
  recorder.startTimingVariableWithNameKey("x", "k");
  recorder.endTimingVariableWithNameKey("x", "k");
  recorder.startTimingVariableWithNameKey("x", "k");
  recorder.endTimingVariableWithNameKey("x", "k");
  EXPECT_EQ(recorder.completedVariables().size(), 2u);  // the second under a changed key
  foundation::NotificationCenter::defaultCenter().post(uikit::kApplicationWillResignActiveNotification, foundation::applicationSender());
  EXPECT_GE(recorder.durationAfterEndTimingVariableWithName("x"), 0);
  EXPECT_FALSE(recorder.completedVariables().at("x").isValid());
  EXPECT_EQ(recorder.durationAfterEndTimingVariableWithName("missing"), 0);
  EXPECT_EQ(DVALTRConfiguration::deviceVersionString("Phone10,3", false), "Phone/10.3");
  EXPECT_EQ(DVALTRConfiguration::deviceVersionString("", false), "Unknown");
  // Experiment ids, parameters and the sampling decision change from many threads while a report
  // is built.
  DVALTRConfiguration configuration("dva_sdk", "https://ltr.example/ltr");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        recorder.addExperimentID(std::to_string(i));
        recorder.setCustomizedParameterValueForKey(std::to_string(j), "p" + std::to_string(i));
        configuration.setReportingEnabled(j % 2 == 0);
        (void)configuration.reportingEnabled();
        (void)recorder.takeReportParameters();
      }
    });
  for (auto& t : threads) t.join();
  auto ids = recorder.experimentIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3"})) << "each identifier once";
}

TEST(LTRTest, ExperimentIDsAreListedOnceAndLongValuesAreCut) {
  const std::string longest(kDVALTRMaximumValueLength, 'x');
  // Two-byte characters across the limit: the cut keeps whole characters.
  std::string accents = "a";
  while (accents.size() < kDVALTRMaximumValueLength + 10) accents += "\xc3\xa9";
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"short", "short"},
      {longest, longest},
      {longest + "y", longest},
      {accents, accents.substr(0, kDVALTRMaximumValueLength - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.size());
    DVALTRTimeRecorder recorder("a");
    recorder.addExperimentID(c.given);
    recorder.addExperimentID(c.given);
    recorder.setCustomizedParameterValueForKey(c.given, c.given);
    EXPECT_EQ(recorder.experimentIDs(), std::vector<std::string>{c.kept});
    EXPECT_EQ(recorder.customizedParameters(), (std::map<std::string, std::string>{{c.kept, c.kept}}));
    recorder.removeExperimentID(c.given);
    EXPECT_TRUE(recorder.experimentIDs().empty());
  }
}

// Only the background counts, and only once launch has finished (a minimised window is in the
// background; a window that lost the keyboard is not).
TEST(ApplicationStateTest, TheAppIsActiveUnlessInTheBackgroundAfterLaunch) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  auto app = std::make_shared<DVAApplication>("1", "com.x", defaults);
  struct Case {
    bool background;
    bool launched;
    bool active;
  };
  const Case cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.background) + std::to_string(c.launched));
    DVAApplication::setApplicationBackgroundSource([&] { return c.background; });
    app->setAppFinishedLaunching(c.launched);
    EXPECT_EQ(app->isAppActive(), c.active);
  }
  DVAApplication::setApplicationBackgroundSource({});
  EXPECT_FALSE(uikit::Application::shared().isInBackground());
  EXPECT_TRUE(app->isAppActive()) << "the application object's own state: not in the background";
}

}  // namespace
}  // namespace brimvale::ads
