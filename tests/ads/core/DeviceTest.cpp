/*
 * Exercises the device description that ad requests are built from, along with the temporary
 * folder, location, weak reference, main-thread, log and timer helpers. The request tests follow
 * one path: a fixture supplies canned environment callbacks, a profile sets hardware and OS
 * values, cacheStaticParameters runs, and the resulting dictionary is compared. The folder tests
 * work on the real file system inside a fresh directory, where a held flock stands for a process
 * that is still running. The timer and main-thread tests run the main loop themselves, because
 * queued blocks and timers wait until it is dispatched.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVATemporaryFolder.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "support/Console.h"
#include "support/Files.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;

// Member order matters: dir comes first, so its path exists when defaults is built from it, and it
// is destroyed last. The callbacks return constants, so a test changes one answer by replacing
// that callback before it constructs a DVADevice.
struct DeviceFixture {
  TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "d.plist"};
  DVADeviceEnvironment env;
  DeviceFixture() {
    env.mainScreenBounds = [] { return uikit::Rect{0, 0, 320, 568}; };
    env.mainScreenScale = [] { return 2.0; };
    env.keyWindowFrame = [] { return uikit::Rect{0, 0, 320, 568}; };
    env.machine = [] { return "x86_64"; };
    env.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    env.canOpenURL = [](const std::string&) { return true; };
    env.infoDictionary = [] { return foundation::Dictionary{{"CFBundleIdentifier", "com.x"}}; };
    env.advertisingIdentifier = [] { return "6D92078A-8246-4BA4-AE5B-76104861E7DC"; };
    // Keeps whatever folders a device makes inside this fixture's own directory, so tests do not
    // meet each other's leftovers.
    env.temporaryDirectory = dir.path();
  }
};

TEST(DeviceTest, ParametersAndWhenEachKeyIsLeftOut) {
  DeviceFixture f;
  DVADeviceProfile profile;
  profile.audioVolume = 0.5f;
  // One known port, one unknown and one without a name. They come out as "dma_h", the unknown name
  // unchanged, and "dma_invalid", so the array keeps its length and order.
  profile.audioOutputPortNames = {std::string(kAudioSessionPortHeadphones), std::string("Mystery"), std::nullopt};
  DVADevice device(profile, f.env, f.defaults);
  device.cacheStaticParameters();
  // The empty version is dropped from app_name, giving "iphone.com.x"; version "2.1" further down
  // gives "2.1.iphone.com.x". The 0.25 stays a number in ios_app_volume, while the device volume
  // of 0.5 is sent as text.
  auto p = device.parametersWithApplication({"", "com.x", {}, 0.25f, true});
  foundation::Dictionary expected{
      {"ios_metadata", foundation::Dictionary{}},
      {"ios_info_plist", foundation::Dictionary{{"CFBundleIdentifier", "com.x"}}},
      {"app_name", "iphone.com.x"},
      {"platform", "iPhone"},
      {"submodel", "x86_64"},
      {"hl", "en-us"},
      {"ios_audio_ports", foundation::Array{"dma_h", "Mystery", "dma_invalid"}},
      {"ios_output_volume", "0.5"},
      {"u_so", "p"},
      {"u_sd", "2"},
      {"u_w", "320"},
      {"u_h", "568"},
      {"ios_key_window_w", "320"},
      {"ios_key_window_h", "568"},
      {"cap_bs", std::int64_t{1}},  // OS 8+: book store bit set; e-books unlisted in the Info.plist
      {"cap_noiap", "1"},
      {"ios_app_volume", 0.25},
      {"ios_app_muted", "1"},
  };
  // Comparing the whole dictionary also proves absence: an unexpected ios_jb, ios_radio or carrier
  // key would fail here just as a wrong value would.
  EXPECT_EQ(p, expected);

  // A phone application on a tablet, landscape, carrier and radio known, an older OS.
  profile.model = "iPad";
  // The profile object is reused, so the audio settings from the first half carry over into the
  // tablet device; only the fields assigned here differ.
  profile.orientation = 3;
  profile.systemVersion = "7.1";
  profile.radioAccessTechnology = "CTRadioAccessTechnologyLTE";
  profile.mobileCountryCode = "262";
  profile.mobileNetworkCode = "01";
  profile.jailbroken = true;
  f.env.canOpenURL = [](const std::string&) { return false; };  // no book store handler
  // A new device is built because the profile and callbacks have changed, and its static
  // parameters are cached afresh before they are read.
  DVADevice tablet(profile, f.env, f.defaults);
  tablet.cacheStaticParameters();
  auto q = tablet.parametersWithApplication({"2.1", "com.x", {}, 1.0f, false});
  EXPECT_EQ(q["ios_ipadc"], foundation::Value("1"));
  EXPECT_EQ(q["app_name"], foundation::Value("2.1.iphone.com.x"));
  EXPECT_EQ(q["ios_jb"], foundation::Value("1"));
  EXPECT_EQ(q["u_so"], foundation::Value("l"));
  EXPECT_EQ(q["ios_radio"], foundation::Value("CTRadioAccessTechnologyLTE"));
  EXPECT_EQ(q["ios_radio_last"], foundation::Value("CTRadioAccessTechnologyLTE"));
  EXPECT_EQ(q["cellular_country_code"], foundation::Value("262"));
  EXPECT_EQ(q["cellular_network_code"], foundation::Value("01"));
  EXPECT_EQ(q.count("cap_bs"), 0u);               // below OS 8 with no store listed
  EXPECT_EQ(q["u_w"], foundation::Value("320"));  // bounds stay portrait below OS 8
}

// The two kinds of value have different sources. Width and height come from the rectangle with its
// shorter side first, so a 1280x800 monitor gives u_w 800 and u_h 1280 in either orientation. The
// u_so letter follows the profile's orientation alone: 1 gives "p", 3 and 4 give "l".
TEST(DeviceTest, RequestsDescribeAnUprightPhoneWhateverWayTheMonitorAndWindowStand) {
  struct Case {
    const char* name;
    uikit::Rect monitor, window;
    long orientation;
    const char *so, *w, *h, *keyW, *keyH;
  } cases[] = {
      {"landscape monitor, portrait phone", {0, 0, 1280, 800}, {0, 0, 1024, 700}, 1, "p", "800", "1280", "700", "1024"},
      {"landscape monitor, landscape phone", {0, 0, 1280, 800}, {0, 0, 1024, 700}, 3, "l", "800", "1280", "700", "1024"},
      {"portrait monitor, landscape phone", {0, 0, 800, 1280}, {0, 0, 700, 1024}, 4, "l", "800", "1280", "700", "1024"},
      {"portrait monitor and phone", {0, 0, 320, 568}, {0, 0, 320, 568}, 1, "p", "320", "568", "320", "568"},
  };
  for (const auto& c : cases) {
    DeviceFixture f;
    // Both callbacks hold c by reference. That works because the case array outlives the device
    // built in this round.
    f.env.mainScreenBounds = [&] { return c.monitor; };
    f.env.keyWindowFrame = [&] { return c.window; };
    DVADeviceProfile profile;
    profile.orientation = c.orientation;
    DVADevice device(profile, f.env, f.defaults);
    device.cacheStaticParameters();
    auto p = device.parametersWithApplication({"", "com.x", {}, 1.0f, false});
    EXPECT_EQ(p["u_so"], foundation::Value(c.so)) << c.name;
    EXPECT_EQ(p["u_w"], foundation::Value(c.w)) << c.name;
    EXPECT_EQ(p["u_h"], foundation::Value(c.h)) << c.name;
    EXPECT_EQ(p["ios_key_window_w"], foundation::Value(c.keyW)) << c.name;
    EXPECT_EQ(p["ios_key_window_h"], foundation::Value(c.keyH)) << c.name;
    // The functions themselves are upright; the oriented ones give the screen as it stands.
    EXPECT_EQ(device.standardizedPortraitScreenBounds(), (uikit::Rect{0, 0, std::stod(c.w), std::stod(c.h)})) << c.name;
    EXPECT_EQ(device.standardizedPortraitKeyWindowSize(), (uikit::Rect{0, 0, std::stod(c.keyW), std::stod(c.keyH)}))
        << c.name;
    EXPECT_EQ(device.standardizedOrientedScreenBounds(), c.monitor) << c.name;
    // The application frame is the whole monitor, not the key window: in the first case it is
    // 1280x800, although the window is 1024x700.
    EXPECT_EQ(device.standardizedOrientedApplicationFrame(), c.monitor) << c.name;
  }
}

TEST(DeviceTest, OsVersionComparison) {
  DeviceFixture f;
  struct Case {
    std::string version;
    int major, minor, patch;
    bool atLeast;
  } cases[] = {{"9.0.0", 9, 0, 0, true}, {"8.4.1", 9, 0, 0, false}, {"9.1", 9, 0, 5, true}, {"9", 9, 0, 0, true}, {"10.0.0.7", 10, 0, 1, false}, {"8.4.1", 8, 4, 1, true}};
  for (const auto& c : cases) {
    DVADeviceProfile p;
    p.systemVersion = c.version;
    DVADevice device(p, f.env, f.defaults);
    EXPECT_EQ(device.isOSAtLeastMajorMinorPatch(c.major, c.minor, c.patch), c.atLeast) << c.version;
  }
}

TEST(DeviceTest, IdentifiersOnlyWithoutLimitedTracking) {
  DeviceFixture f;
  // A default profile has tracking limited, so code that wants an identifier has to switch the
  // limit off explicitly, as the second device does.
  DVADevice limited(DVADeviceProfile{}, f.env, f.defaults);
  EXPECT_TRUE(limited.limitAdTracking());
  EXPECT_EQ(limited.limitAdTrackingString(), "1");
  EXPECT_EQ(limited.deviceIdentifier(), "");
  DVADeviceProfile open;
  open.limitAdTracking = false;
  DVADevice tracked(open, f.env, f.defaults);
  // Thirty-two characters, so this is not the 36-character advertising identifier passed through
  // unchanged.
  EXPECT_EQ(tracked.deviceIdentifier().size(), 32u);
  EXPECT_EQ(tracked.advertisingIdentifier(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
}

TEST(DeviceTest, CanOpenUrlsOnlyForListedSchemes) {
  DeviceFixture f;
  f.env.infoDictionary = [] {
    // The fixture's canOpenURL says yes to everything, so the refusal of "tel" below can come only
    // from its absence from this list.
    return foundation::Dictionary{{"LSApplicationQueriesSchemes", foundation::Array{"mailto"}}};
  };
  DVADevice device(DVADeviceProfile{}, f.env, f.defaults);
  device.cacheStaticParameters();
  auto answers = device.canOpenURLs({"mailto:a@b.test", "tel://1", "not a url"});
  // Every address asked about gets an entry, including the text that is no URL. A caller can
  // therefore look up its own input and find false rather than nothing.
  EXPECT_EQ(answers, (std::map<std::string, bool>{{"mailto:a@b.test", true}, {"tel://1", false}, {"not a url", false}}));
}

// A process folder as another process leaves it: with its lock file, held (`fd` kept) or not.
int makeProcessFolder(const std::filesystem::path& folder, bool held) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "file") << "x";
  // The lock file is created in both cases, so an ended process differs from a running one only in
  // whether the lock is held, not in what lies on disk.
  int fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  if (!held) {
    ::close(fd);
    // No lock was taken and the descriptor is closed, so the caller has nothing to release.
    return -1;
  }
  // A flock belongs to the open file description, so another open of the same file conflicts with
  // it even inside one process. That is what lets this test play the other process. LOCK_NB makes
  // an unexpected holder fail the check instead of hanging the test.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // The caller now owns the descriptor; the folder counts as in use until it is closed.
  return fd;
}

TEST(DeviceTest, TemporaryFolderIsPrivateToTheUserAndTheProcess) {
  DeviceFixture f;
  const auto user = f.dir.path() / ("DaRazTemp-" + std::to_string(getuid()));
  std::filesystem::create_directories(user);
  // Owner-only access is what makes this existing folder acceptable. With wider permissions the
  // device would choose a different parent, and the checks on this path would not hold.
  std::filesystem::permissions(user, std::filesystem::perms::owner_all);
  // Another running game's folder stays; what ended processes left goes.
  int running = makeProcessFolder(user / "p-running", true);
  makeProcessFolder(user / "p-ended", false);
  std::filesystem::create_directories(user / "p-halfmade");
  // A folder without a lock file is judged by its age. An hour-old one was abandoned half made and
  // is removed, while a fresh one may belong to a process that has not yet created its lock. The
  // time is set last because adding an entry to the folder would renew it.
  std::filesystem::last_write_time(user / "p-halfmade", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  std::filesystem::create_directories(user / "p-justmade");  // being made this instant by another process

  {
    // Construction alone clears out old folders; the checks below follow it with no other call in
    // between. The enclosing scope ends this device and the second one before the later one
    // starts.
    DVADevice device(DVADeviceProfile{}, f.env, f.defaults);
    EXPECT_TRUE(std::filesystem::exists(user / "p-running" / "file"));
    EXPECT_FALSE(std::filesystem::exists(user / "p-ended"));
    EXPECT_FALSE(std::filesystem::exists(user / "p-halfmade"));
    EXPECT_TRUE(std::filesystem::exists(user / "p-justmade"));

    EXPECT_EQ(device.temporaryPathWithCreation(false), std::filesystem::path()) << "nothing made before it is asked for";
    auto path = device.temporaryPathWithCreation(true);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.parent_path(), user);
    // Asking again returns the same folder, so files put there by one caller can be found by
    // another through the same device.
    EXPECT_EQ(device.temporaryPathWithCreation(true), path);
    struct stat st {};
    // lstat does not follow links, so the mode and owner checked next are those of the path itself
    // and not of something it points to.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    std::ofstream(path / "new") << "y";
    // A second device of this process (as a second start would) leaves this live folder alone.
    DVADevice second(DVADeviceProfile{}, f.env, f.defaults);
    EXPECT_TRUE(std::filesystem::exists(path / "new"));
    // Folders belong to a device, not to the process: two devices alive together get different
    // ones, so neither can clear away the other's files.
    EXPECT_NE(second.temporaryPathWithCreation(true), path);
  }
  ::close(running);
  // The folder of a process that has ended is gone at the next start.
  DVADevice later(DVADeviceProfile{}, f.env, f.defaults);
  // Closing the descriptor released the lock, so this folder now looks just like the ended one did
  // at the first start.
  EXPECT_FALSE(std::filesystem::exists(user / "p-running"));
}

// The shared device lives until the process ends, so its folder cannot wait for the device to
// go: it goes when the application terminates, and none is made after that.
TEST(DeviceTest, TemporaryFolderGoesWhenTheApplicationTerminates) {
  TempDir dir;
  // Declared before the folder that is built on it, so it is destroyed after that folder.
  foundation::NotificationCenter center;
  DVATemporaryFolder folder(dir.path(), center);
  auto path = folder.path(true);
  ASSERT_TRUE(path.has_value());
  std::ofstream(*path / "precached") << "x";
  center.post(uikit::kApplicationWillTerminateNotification);  // not the application's: ignored
  EXPECT_TRUE(std::filesystem::exists(*path / "precached"));

  // The same notification now carries the application as its sender, which is the difference that
  // makes the folder act on it.
  center.post(uikit::kApplicationWillTerminateNotification, foundation::applicationSender());
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(folder.path(false), std::nullopt);
  EXPECT_EQ(folder.path(true), std::nullopt) << "nothing new once the application has ended";
  ASSERT_TRUE(folder.userFolder().has_value());
  // The per-user parent stays in place, emptied; termination removes just the process's own
  // folder, since other processes of the user may share the parent.
  EXPECT_TRUE(std::filesystem::is_empty(*folder.userFolder()));
}

// Each case spoils the per-user path before the device starts. The device must neither use that
// path nor give up: it still has to deliver a folder, under another parent that is private.
TEST(DeviceTest, TemporaryFolderNeverUsesAFolderOthersCanReachOrALink) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& user, const std::filesystem::path& elsewhere)> prepare;
  } cases[] = {
      {"open to everyone", [](const auto& user, const auto&) {
         std::filesystem::create_directories(user);
         std::filesystem::permissions(user, std::filesystem::perms::all);
       }},
      {"a link to another folder", [](const auto& user, const auto& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, user);
       }},
      {"a file", [](const auto& user, const auto&) { std::ofstream(user) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceFixture f;
    const auto user = f.dir.path() / ("DaRazTemp-" + std::to_string(getuid()));
    const auto elsewhere = f.dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Looks like an ended process's folder, which the clean-up at start would delete if it
    // followed the link. Without it the link case would prove nothing about removal.
    makeProcessFolder(elsewhere / "p-victim", false);
    c.prepare(user, elsewhere);
    DVADevice device(DVADeviceProfile{}, f.env, f.defaults);
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "p-victim" / "file")) << "nothing is removed through a link";
    auto path = device.temporaryPathWithCreation(true);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.parent_path(), user);
    EXPECT_NE(path.parent_path(), elsewhere);
    // Both levels are checked because a private folder is not enough by itself: whoever can write
    // to its parent could rename it and put another in its place.
    EXPECT_TRUE(foundation::paths::isPrivateFolder(path.parent_path())) << path;
    EXPECT_TRUE(foundation::paths::isPrivateFolder(path)) << path;
  }
}

TEST(DeviceTest, UserAgentIgnoresEmptyText) {
  DeviceFixture f;
  DVADevice device(DVADeviceProfile{}, f.env, f.defaults);
  device.setUserAgentString("UA/1");
  // An empty text is not a way to clear the value; the earlier one stays.
  device.setUserAgentString("");
  EXPECT_EQ(device.userAgentString(), "UA/1");
}

TEST(LocationTest, WireFormPrecisionAndEquality) {
  // The zero longitude is refused here although a latitude and an accuracy are given, so callers
  // must be ready for an empty result.
  EXPECT_FALSE(DVALocation::initWithLatitudeLongitudeAccuracy(45.0, 0.0, 1));
  EXPECT_FALSE(DVALocation::initWithLocationDescription(""));
  auto l = DVALocation::initWithLatitudeLongitudeAccuracy(37.422, -122.084, 50);
  ASSERT_TRUE(l);
  auto d = *l->dictionaryRepresentation();
  // Degrees are sent as whole numbers scaled by ten million: 37.422 becomes 374220000. The radius
  // is the accuracy times a thousand, so 50 becomes 50000.
  EXPECT_EQ(d["lat"], foundation::Value(std::int64_t{374220000}));
  EXPECT_EQ(d["long"], foundation::Value(std::int64_t{-1220840000}));
  EXPECT_EQ(d["radius"], foundation::Value(50000.0));
  auto back = DVALocation::initWithDictionary(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *l);
  // The accuracy has been scaled up and back as a floating-point number, so it is compared with a
  // small tolerance.
  EXPECT_NEAR(back->accuracy(), 50, 1e-9);
  auto later = *l;
  // The time takes no part in equality. The hash has to ignore it too, because equal values with
  // different hashes would break lookups in hashed containers.
  later.setTimestamp(l->timestamp() + 100);
  EXPECT_EQ(later, *l);
  EXPECT_EQ(later.hash(), l->hash());
  // All four keys are present but one holds text, so the whole dictionary is refused instead of
  // yielding a partly filled location.
  EXPECT_FALSE(DVALocation::initWithDictionary({{"lat", 1}, {"long", "x"}, {"radius", 1}, {"time", 1}}));
  EXPECT_FALSE(DVALocation::initWithDictionary({}));
  auto a = DVALocation::initWithLocationDescription("Berlin"), b = DVALocation::initWithLocationDescription("Berlin");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash(), b->hash());
}

TEST(WeakReferenceTest, EqualForTheSameObjectOnly) {
  // A null object yields no reference at all, rather than a reference that is empty from the
  // start.
  EXPECT_EQ(DVAWeakReference<int>::initWithObject(nullptr), nullptr);
  auto object = std::make_shared<int>(1);
  DVAWeakReference<int>::Set set{DVAWeakReference<int>(object)};
  // Made while the object is still alive, so that it can be looked up in the set once the object
  // has gone.
  DVAWeakReference<int> again(object);
  EXPECT_TRUE(DVAWeakReference<int>::setContainsObject(set, object));
  // Drops the only strong reference. If the set or the second reference kept the object alive, the
  // next check would still find it.
  object.reset();
  EXPECT_EQ(again.weakObject(), nullptr);
  EXPECT_TRUE(set.count(again));  // still equal after the object is gone
  auto other = std::make_shared<int>(2);
  EXPECT_FALSE(DVAWeakReference<int>::setContainsObject(set, other));
}

TEST(MainThreadTest, RunsInlineOnMainAndQueuesFromElsewhere) {
  bool ran = false;
  // The test body runs on the main thread, so the block has finished by the time the call returns.
  DVARunOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  std::atomic<bool> background{false};
  // Joining first guarantees that the block has been handed over. It still has not run at the next
  // check, because the main loop is not dispatched until runMainUntil. That call also matters for
  // lifetime: the block refers to a local variable.
  std::thread([&] { DVARunOnMainThread([&] { background = true; }); }).join();
  EXPECT_FALSE(background);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return background.load(); }, std::chrono::seconds(5)));
}

TEST(LogTest, PublicMessagesKeepPercentSigns) {
  brimvale::testing::CapturedLog console;
  // The text contains format specifiers on purpose. If it were used as a format string, they would
  // be read as requests for arguments that do not exist.
  DVALogger::sharedInstance().logPublicMessage("100% %@ %d");
  // Lines are printed from the logging queue, so an empty synchronous block is used to wait for
  // what was queued before it.
  DVALoggingQueue().sync([] {});
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"<Deviri> 100% %@ %d"}));
}

TEST(BlockTimerTest, OnceOrUntilInvalidated) {
  int once = 0, repeating = 0;
  auto a = DVABlockTimer::scheduledTimerWithTimeInterval(0.001, false, 0, [&](DVABlockTimer&) { ++once; });
  // The negative tolerance is passed to show that it is raised to 0, as checked below. The
  // callback stops its own timer at the third firing, so invalidating from inside a firing has to
  // work.
  auto b = DVABlockTimer::scheduledTimerWithTimeInterval(0.001, true, -1, [&](DVABlockTimer& t) {
    if (++repeating == 3) t.invalidate();
  });
  EXPECT_EQ(b->tolerance(), 0);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return repeating == 3 && once == 1; }, std::chrono::seconds(5)));
  // The condition is never true, so this simply runs the loop for 30 ms. With 1 ms intervals, a
  // timer that had not stopped would push its counter past the expected value.
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeating, 3);
  // Nobody invalidated the one-shot timer; having fired is enough to make it invalid.
  EXPECT_FALSE(a->isValid());
  EXPECT_FALSE(b->isValid());
}

// The token dispenser invalidates its timers on its own queue while the main loop may be firing
// them. Each round lets a repeating timer fire, then another thread invalidates it and drops the
// last reference while the main loop keeps dispatching: under the sanitizers a firing source that
// still reached the freed timer is reported.
TEST(BlockTimerTest, InvalidatedAndFreedOnAnotherThreadWhileTheMainLoopFiresIt) {
  constexpr int kRounds = 300;
  std::atomic<int> fired{0};
  for (int round = 0; round < kRounds; ++round) {
    // Fresh flags for each round. The callback and the thread refer to them, so the thread is
    // joined before the round ends.
    std::atomic<bool> firedThisRound{false}, done{false};
    auto timer = DVABlockTimer::scheduledTimerWithTimeInterval(0.0001, true, 0, [&](DVABlockTimer&) {
      ++fired;
      firedThisRound = true;
    });
    // The pointer is moved in, leaving the main thread without a copy, and the lambda is mutable
    // so that it can reset its own.
    std::thread other([&, timer = std::move(timer)]() mutable {
      while (!firedThisRound) std::this_thread::yield();
      timer->invalidate();
      timer.reset();
      done = true;
    });
    // Dispatch without pause until the other thread has let the timer go, then a little longer.
    while (!done) g_main_context_iteration(nullptr, FALSE);
    // Passing FALSE makes each pass return at once when nothing is ready. These extra passes give
    // a firing that was already pending its chance to touch the timer after it was released.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    other.join();
  }
  // Every round waits for at least one firing before it invalidates, so 300 is the floor; a
  // repeating timer may fire more often than that.
  EXPECT_GE(fired.load(), kRounds);
  // Nothing left behind fires: every timer of every round is gone.
  const int settled = fired;
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(fired.load(), settled);
}

}  // namespace
}  // namespace brimvale::ads
