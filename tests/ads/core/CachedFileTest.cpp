/*
 * Runs DVACachedFile and DVAClickTracker over real HTTP against a loopback server, with the cache
 * kept under a test-owned XDG home. A test registers replies by path, then `fetch` or `track`
 * starts the request and turns the main loop until a recording delegate has a result. What
 * happened is then read from three places: the recorder, the files on disk and the server's list
 * of requests. The click tracker's fixture builds on the file fixture because a tracker does its
 * loading through a DVACachedFile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "ads/core/DVACachedFile.h"
#include "ads/core/DVADevice.h"
#include "dispatch/Dispatch.h"
#include "network/HttpClient.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

constexpr const char* kLastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
// The date above as Unix time, to compare with the modification time `stat` gives.
constexpr time_t kLastModifiedSeconds = 784887151;

// Counts the callbacks instead of setting flags, so a result reported twice, or both an end and a
// failure, shows up in a test.
struct FileRecorder : DVACachedFileDelegate {
  int ended = 0;
  int failed = 0;
  std::optional<DVAError> error;
  std::optional<DVAError> cachedFileShouldRedirectToURL(DVACachedFile&, const std::string&) override {
    return std::nullopt;
  }
  void cachedFileDownloadDidEnd(DVACachedFile&) override { ++ended; }
  void cachedFileDownloadDidFail(DVACachedFile&, const std::optional<DVAError>& e) override {
    ++failed;
    error = e;
  }
  bool done() const { return ended + failed > 0; }
};

// Keeps every result in order, so `results()` above 1 means the tracker reported again after it
// had finished.
struct TrackerRecorder : DVAClickTrackerDelegate {
  std::vector<std::string> redirects;
  std::vector<std::optional<DVAError>> failures;
  void trackerDidRedirect(DVAClickTracker&, const std::string& url) override { redirects.push_back(url); }
  void trackerDidFailWithError(DVAClickTracker&, const std::optional<DVAError>& e) override {
    failures.push_back(e);
  }
  std::size_t results() const { return redirects.size() + failures.size(); }
};

time_t modificationTime(const std::filesystem::path& file) {
  struct stat info {};
  // A missing file gives -1, which neither equals the expected date nor passes the check for a
  // recent one.
  return ::stat(file.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

struct CachedFileFixture : ::testing::Test {
  // Declared first, so it is set up before the server and the client and taken down after both.
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer server;
  network::HttpClient client;

  // Puts a new recorder on the file for each fetch, so counts start at zero even when the same
  // file is fetched again. A result that comes before the main loop turns is seen too, since the
  // recorder is what the wait looks at.
  std::shared_ptr<FileRecorder> fetch(const std::shared_ptr<DVACachedFile>& file, bool buster = false) {
    auto recorder = std::make_shared<FileRecorder>();
    file->setDelegate(recorder);
    buster ? file->validateWithCacheBuster() : file->validate();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return recorder->done(); }, 15s));
    return recorder;
  }
};

TEST_F(CachedFileFixture, DownloadsThenRevalidatesWithTheFilesDate) {
  DVADevice::sharedInstance().setUserAgentString("BrimvaleTest/1");
  server.on("/page", Reply{200, "text/html", "<p>hello</p>", 0ms, {{"Last-Modified", kLastModified}}});
  const std::string url = server.baseURL() + "/page";

  auto file = DVACachedFile::initWithURL(url, client);
  ASSERT_TRUE(file->filePath());
  EXPECT_EQ(file->filePath()->parent_path(), home.cache() / "brimvale" / "127.0.0.1");
  auto first = fetch(file);
  EXPECT_EQ(first->ended, 1);
  EXPECT_EQ(first->failed, 0);
  EXPECT_EQ(file->HTTPStatusCode(), 200);
  EXPECT_EQ(file->contentAsString(), "<p>hello</p>");
  // The server's date becomes the file's own modification time. That is how a later object,
  // knowing nothing but the URL, can send the same date back as If-Modified-Since.
  EXPECT_EQ(modificationTime(*file->filePath()), kLastModifiedSeconds);
  EXPECT_EQ(file->fileModificationRFC1123DateString(), kLastModified);
  EXPECT_TRUE(file->receivedModificationDate().empty());  // cleared once used
  EXPECT_FALSE(file->isFetching());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["user-agent"], "BrimvaleTest/1");
  EXPECT_EQ(requests[0].headers.count("if-modified-since"), 0u);

  // Next launch: a new object for the same URL finds the same file and asks whether it changed.
  server.on("/page", Reply{304, std::nullopt, ""});
  auto again = DVACachedFile::initWithURL(url, client);
  EXPECT_EQ(again->filePath(), file->filePath());
  auto second = fetch(again);
  // A 304 is a success: the delegate hears an end, the status stays readable as 304, and the
  // content is what the first fetch left on disk.
  EXPECT_EQ(second->ended, 1);
  EXPECT_EQ(second->failed, 0);
  EXPECT_EQ(again->HTTPStatusCode(), 304);
  EXPECT_EQ(again->contentAsString(), "<p>hello</p>");
  EXPECT_EQ(modificationTime(*again->filePath()), kLastModifiedSeconds);
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers["if-modified-since"], kLastModified);

  // The cache buster reloads, now and on every later fetch.
  EXPECT_EQ(again->cachePolicy(), 0);
  fetch(again, true);
  EXPECT_NE(server.requests().back().path.find("/page?unique="), std::string::npos);
  // The `unique` query belongs to the one request that asked for it. What lasts is the policy, 0
  // before the buster and still 1 after this plain fetch.
  fetch(again);
  EXPECT_EQ(again->cachePolicy(), 1);
  EXPECT_EQ(server.requests().back().path, "/page");

  // The host's folder goes with its last file, not before.
  server.on("/other", Reply{200, "text/html", "other"});
  auto other = DVACachedFile::initWithURL(server.baseURL() + "/other", client);
  fetch(other);
  ASSERT_TRUE(other->fileExists());
  // `file` and `again` share one path, so invalidating either removes the file for both. The
  // folder stays because the file of `other` is still in it.
  again->invalidate();
  EXPECT_FALSE(file->fileExists());
  EXPECT_TRUE(std::filesystem::is_directory(home.cache() / "brimvale" / "127.0.0.1"));
  other->invalidate();
  EXPECT_FALSE(std::filesystem::exists(home.cache() / "brimvale" / "127.0.0.1"));
}

// Start-up removes the empty folders earlier runs' cache files left, and nothing else.
TEST_F(CachedFileFixture, StartUpRemovesOnlyEmptyHostFolders) {
  const auto cache = home.cache() / "brimvale";
  for (const char* folder : {"a.test", "@local", "b.test", ".beacon", "com.example.game"})
    std::filesystem::create_directories(cache / folder);
  std::ofstream(cache / "b.test" / "ba4f26aaed82d54b") << "kept";
  std::ofstream(cache / "com.example.game" / "report") << "kept";
  std::ofstream(cache / "plain-file") << "kept";
  std::filesystem::create_directory_symlink(cache / "b.test", cache / "link");
  DVACachedFile::removeEmptyHostFolders(cache);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(cache)) left.push_back(entry.path().filename());
  // A directory iterator gives entries in no set order.
  std::sort(left.begin(), left.end());
  // Of the three empty folders `a.test` and `@local` go, while `.beacon` stays although it is
  // empty. The link stays as well, and so does the file in the folder it points to.
  EXPECT_EQ(left, (std::vector<std::string>{".beacon", "b.test", "com.example.game", "link", "plain-file"}));
  DVACachedFile::removeEmptyHostFolders(cache / "missing");  // no folder: nothing to do
}

TEST_F(CachedFileFixture, LastModifiedForms) {
  struct Case {
    const char* header;
    bool dated;  // the file takes the header's date
  };
  const Case cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", true},
      {"Tue, 15 Nov 1994 08:12:31", true},  // no zone: read whole, as GMT
      {"15/11/1994", false},                // unreadable: the file keeps the time it was written
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Each case gets a path of its own, so no file or date from the case before can affect it.
    const std::string path = "/lm" + std::to_string(n++);
    server.on(path, Reply{200, "text/plain", "x", 0ms, {{"Last-Modified", c.header}}});
    auto file = DVACachedFile::initWithURL(server.baseURL() + path, client);
    EXPECT_EQ(fetch(file)->ended, 1);
    auto mtime = modificationTime(*file->filePath());
    if (c.dated) {
      EXPECT_EQ(mtime, kLastModifiedSeconds);
    } else {
      // Ten years after the 1994 header date is still long past, so a file that kept its time of
      // writing passes whatever day the test runs.
      EXPECT_GT(mtime, kLastModifiedSeconds + 10 * 365 * 86400);
    }
  }
}

TEST_F(CachedFileFixture, FailuresCarryTheirCause) {
  server.on("/missing", Reply{404, "text/plain", "gone"});
  // One byte over the limit, the smallest body that must be refused.
  server.on("/huge", Reply{200, "application/octet-stream", std::string(kDVACachedFileMaxBodyBytes + 1, 'x')});
  struct Case {
    std::string path;
    std::string domain;
    long code;
  };
  const Case cases[] = {
      {"/missing", kDVAHTTPStatusErrorDomain, 404},
      {"/huge", kDVANetworkErrorDomain, static_cast<long>(network::HttpError::Code::TooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = DVACachedFile::initWithURL(server.baseURL() + c.path, client);
    auto recorder = fetch(file);
    EXPECT_EQ(recorder->ended, 0);
    EXPECT_EQ(recorder->failed, 1);
    ASSERT_TRUE(recorder->error);
    // The domain says how to read the code: an HTTP status when the server answered with an error,
    // a client error code when the transfer itself was given up.
    EXPECT_EQ(recorder->error->domain, c.domain);
    EXPECT_EQ(recorder->error->code, c.code);
    EXPECT_FALSE(file->fileExists());
  }
}

TEST_F(CachedFileFixture, FileNamesStayInsideTheCacheFolder) {
  struct Case {
    std::string url;
    std::optional<std::string> folder;
  };
  // The host becomes a folder name, so `..` and `.` are refused: they would lead out of the cache
  // folder or name the folder itself. The colons of an IPv6 host are percent-encoded and the port
  // is dropped, and a URL without a host goes under `@local`.
  const Case cases[] = {
      {"http://../x", std::nullopt},
      {"http://./x", std::nullopt},
      {"http://[::1]:9/x", "%3A%3A1"},
      {"about:blank", "@local"},
      {"http://a.test/x", "a.test"},
  };
  // Lower-case hex with no leading zero, so a name has no fixed length.
  const std::regex hexName("[1-9a-f][0-9a-f]*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto file = DVACachedFile::initWithURL(c.url, client);
    auto path = file->filePath();
    ASSERT_EQ(path.has_value(), c.folder.has_value());
    if (!path) continue;
    EXPECT_EQ(path->parent_path(), home.cache() / "brimvale" / *c.folder);
    EXPECT_TRUE(std::regex_match(path->filename().string(), hexName));
  }
  // The same name in every launch, so a later run finds its file.
  EXPECT_EQ(DVACachedFile::initWithURL("http://a.test/x", client)->filePath()->filename(), "ba4f26aaed82d54b");

  // A file that cannot be named fails at once and sends nothing.
  auto escaping = DVACachedFile::initWithURL("http://../x", client);
  auto recorder = std::make_shared<FileRecorder>();
  escaping->setDelegate(recorder);
  escaping->validate();
  // Checked without turning the main loop: the failure arrives before `validate` returns.
  EXPECT_EQ(recorder->failed, 1);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->domain, kDVAPrivateErrorDomain);
  EXPECT_FALSE(escaping->isFetching());
}

// ---- click tracking ----

struct ClickTrackerFixture : CachedFileFixture {
  std::shared_ptr<TrackerRecorder> recorder = std::make_shared<TrackerRecorder>();
  std::shared_ptr<DVAClickTracker> tracker = DVAClickTracker::create(client);

  // Sets the delegate on every call, because a test may have replaced `recorder`. An ASSERT that
  // fails in here leaves this helper but not the calling test, so callers check the number of
  // results before they index into them.
  void track(const std::string& path) {
    tracker->setDelegate(recorder);
    tracker->trackURL(server.baseURL() + path);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->results() > 0; }, 15s));
    // Nothing more comes after the first result.
    dispatch::runMainUntil([] { return false; }, 50ms);
    EXPECT_EQ(recorder->results(), 1u);
    EXPECT_TRUE(tracker->hasTracked());
  }
};

TEST_F(ClickTrackerFixture, FollowsTheChainToItsEnd) {
  // One hop is a relative Location and the other an absolute one, and both are followed. Three
  // requests go out, but the delegate hears once, with the last URL.
  server.on("/click", Reply{302, std::nullopt, "", 0ms, {{"Location", "/hop"}, {"Set-Cookie", "seen=1; Path=/"}}});
  server.on("/hop", Reply{301, std::nullopt, "", 0ms, {{"Location", server.baseURL() + "/landing?x=1"}}});
  server.on("/landing", Reply{200, "text/html", "<p>landed</p>"});
  track("/click");
  ASSERT_EQ(recorder->redirects.size(), 1u);
  EXPECT_EQ(recorder->redirects[0], server.baseURL() + "/landing?x=1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].headers["cookie"], "seen=1");  // kept between the hops
  // A tracker keeps nothing on disk.
  auto file = tracker->tracker();
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->fileExists());
  EXPECT_FALSE(std::filesystem::exists(home.cache() / "brimvale" / "127.0.0.1"));
  tracker->reset();
  EXPECT_FALSE(tracker->hasTracked());
}

// A ping reads only the start of a long answer and counts it as reached; it writes nothing and
// sends no If-Modified-Since, even when a file of that name is there from before.
TEST_F(ClickTrackerFixture, APingOfALongAnswerReadsLittleAndKeepsNothing) {
  const std::string url = server.baseURL() + "/pixel";
  // Finds the name a cached file for this URL would have, then puts a file there. Were the ping to
  // use the cache, that file would be overwritten or its date would be sent.
  auto earlier = DVACachedFile::initWithURL(url, client)->filePath();
  ASSERT_TRUE(earlier);
  std::filesystem::create_directories(earlier->parent_path());
  std::ofstream(*earlier) << "from an earlier version";
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{20} << 20}) {
    SCOPED_TRACE(size);
    server.on("/pixel", Reply{200, "image/gif", std::string(size, 'x'), 0ms, {{"Last-Modified", kLastModified}}});
    // A fresh recorder for each size: the old one already holds a result, so `track` would stop
    // waiting at once.
    recorder = std::make_shared<TrackerRecorder>();
    track("/pixel");
    ASSERT_EQ(recorder->redirects, std::vector<std::string>{url});
    EXPECT_EQ(server.requests().back().headers.count("if-modified-since"), 0u);
    // Comes before the file is read, so a reset that removed it would be noticed.
    tracker->reset();
    std::ifstream in(*earlier);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "from an earlier version") << "neither written nor removed";
  }
}

TEST_F(ClickTrackerFixture, AnAppSchemeEndsTrackingAsSuccess) {
  server.on("/click", Reply{302, std::nullopt, "", 0ms, {{"Location", "/store"}}});
  server.on("/store", Reply{302, std::nullopt, "", 0ms, {{"Location", "MyApp://open/item?id=7"}}});
  // The last hop cannot be loaded over HTTP, so tracking stops there and hands over the URL with
  // the case of its scheme unchanged. It counts as a redirect, not a failure, and no fetch is left
  // running.
  track("/click");
  ASSERT_EQ(recorder->redirects.size(), 1u);
  EXPECT_EQ(recorder->redirects[0], "MyApp://open/item?id=7");
  EXPECT_TRUE(recorder->failures.empty());
  EXPECT_FALSE(tracker->tracker()->isFetching());
}

TEST_F(ClickTrackerFixture, FailureIsReportedOnceWithTheStatus) {
  // No reply is registered for `/gone`, so the 404 is the server's own answer.
  server.on("/click", Reply{302, std::nullopt, "", 0ms, {{"Location", "/gone"}}});
  track("/click");
  ASSERT_EQ(recorder->failures.size(), 1u);
  ASSERT_TRUE(recorder->failures[0]);
  EXPECT_EQ(recorder->failures[0]->domain, kDVAHTTPStatusErrorDomain);
  EXPECT_EQ(recorder->failures[0]->code, 404);
}

TEST_F(ClickTrackerFixture, CacheSettingAndNothingToTrack) {
  tracker->setCacheEnabled(false);
  server.on("/t", Reply{200, "text/plain", "ok"});
  track("/t");
  // Turning the cache off gives the same policy value, 1, as the cache buster does.
  EXPECT_EQ(tracker->tracker()->cachePolicy(), 1);

  tracker->trackURL(std::nullopt);  // only resets
  EXPECT_FALSE(tracker->hasTracked());
  EXPECT_EQ(tracker->tracker(), nullptr);
}

}  // namespace
}  // namespace brimvale::ads
