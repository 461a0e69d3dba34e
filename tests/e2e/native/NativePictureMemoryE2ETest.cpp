// A publisher's program with a native ad whose pictures are as large as a picture may be: a main
// picture and ten attribution icons of 4096 x 4096 pixels each, one-colour PNGs of a few KB. Its
// peak memory stays near the same program's with the same ad made of one 320 x 160 PNG, and the
// ad loads and shows its picture at its own size in points. And pictures as large in bytes as a
// picture may be (PNGs near the byte cap) cost it little more than an ad of one small picture,
// whether their decoder takes them as they come, reads them slowly and never answers, or is busy
// with a slow JPEG while they wait. Each run is this program again, in a process of its own (its
// peak is its own), loading the ad from a loopback ad host (the real native-ads page) into the
// publisher's window; the large pictures come from a host in the test's own process.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string_view>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "ads/core/DVALog.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeAdAssetViews.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdAttributionView.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/TestSupport.h"
#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/ImageDecoder.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/Memory.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Window.h"
#include "NativeE2ESupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The picture's colour, opaque.
constexpr std::uint32_t kColour = 0x3366ccff;
// Where a run finds its picture and writes what it saw.
constexpr const char* kPictureVariable = "BRIMVALE_TEST_NATIVE_PICTURE";
constexpr const char* kResultVariable = "BRIMVALE_TEST_NATIVE_PICTURE_RESULT";

// A `width` x `height` PNG of the picture's colour.
std::string onePng(int width, int height) { return testing::pictureOf("png", width, height, kColour >> 8); }

// One run of the publisher's program, the case below run again with the variables set: it loads
// the ad whose main picture and ten icons are the PNG at `picturePath`, shows the picture and the
// badge in its window, and writes its sizes, the colour it saw and its peak to `resultPath`.
void runAsThePublisher(const char* picturePath, const char* resultPath) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  ASSERT_TRUE(testing::settleOnWifi());
  DVASetApplicationActiveSource([] { return true; });
  std::ifstream in(picturePath, std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(png.empty());

  TestAdHost host(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads");
  DVASetAdServerBaseURL(host.baseURL());
  host.serve("/img/picture.png", {200, {{"Content-Type", "image/png"}}, png, 0ms});
  const std::string base = host.baseURL();
  Array icons;
  for (int i = 0; i < 10; ++i) icons.push_back(Dictionary{{"url", base + "/img/picture.png?icon=" + std::to_string(i)}});
  const Dictionary ad{{"type", "native"},
                      {"template_id", std::int64_t{1}},
                      {"headline", "Star Basket"},
                      {"body", "Catch the stars"},
                      {"images", Array{Dictionary{{"url", base + "/img/picture.png?main"}}}},
                      {"attribution", Dictionary{{"text", "Ad"}, {"images", icons}}}};
  testing::answerWithNativeAd(host, ad);

  auto coreWebView = DVASDKCoreWebView::make();
  DVASlotEnvironment environment;
  environment.coreController = DVASDKCoreController::make(coreWebView);
  auto root = std::make_shared<uikit::ViewController>();
  uikit::Window window(uikit::Rect{0, 0, 640, 480});
  window.setRootViewController(root);
  window.makeKeyAndVisible();
  auto publisher = std::make_shared<testing::NativeArticlePublisher>();
  auto loader = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, {"1"}, {}, environment);
  loader->setDelegate(publisher);
  loader->loadRequest(DVARequest());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return publisher->article || publisher->error; }, 60s));
  ASSERT_TRUE(publisher->article) << publisher->error->localizedDescription().value_or("");
  const auto& article = publisher->article;
  ASSERT_EQ(article->images().size(), 1u);
  const auto& picture = article->images()[0]->image();
  ASSERT_TRUE(picture);
  ASSERT_TRUE(article->attribution());
  ASSERT_EQ(article->attribution()->icons().size(), 10u);
  for (const auto& icon : article->attribution()->icons()) ASSERT_TRUE(icon->image());

  // The picture and the badge in the publisher's window, drawn.
  DVANativeAdImageView view(picture, {0, 0, 320, 320});
  DVANativeAdAttributionView badge({340, 0, 200, 40});
  badge.setAttribution(article->attribution());
  root->view().addSubview(view);
  root->view().addSubview(badge);
  // Mapped and laid out at its frame.
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        return gtk_widget_get_mapped(view.widget()) && gtk_widget_get_mapped(badge.widget()) &&
               gtk_widget_get_allocated_width(view.widget()) >= 320;
      },
      10s))
      << "width " << gtk_widget_get_allocated_width(view.widget());
  // What the view draws, at its middle (drawn apart from the screen, which other tests' windows
  // share).
  const std::array<int, 3> seen = testing::colourAtMiddle(view.widget(), 320, 320);

  std::ofstream out(resultPath);
  out << "points " << picture->size().width << " " << picture->size().height << "\n";
  out << "icon " << article->attribution()->icons()[0]->image()->size().width << "\n";
  out << "colour " << seen[0] << " " << seen[1] << " " << seen[2] << "\n";
  out << "allocation " << gtk_widget_get_allocated_width(view.widget()) << " " << gtk_widget_get_allocated_height(view.widget()) << "\n";
  out << "peak " << brimvale::testing::peakResidentBytes(::getpid()).value_or(0) << "\n";
  ASSERT_TRUE(out.good());
  out.close();
  loader.reset();
  DVASetApplicationActiveSource({});
  testing::noLongerOnWifi();
}

struct RunResult {
  double width = 0, height = 0, icon = 0;
  std::array<int, 3> colour{};
  std::uint64_t peak = 0;
  std::string said;  // the result file, for a failure's message
};

// Runs the current case again in a process of its own as the publisher, with every picture of the
// ad `png`.
std::optional<RunResult> publisherRun(const std::string& png) {
  brimvale::testing::TempDir dir;
  dir.write("picture.png", png);
  const auto result = dir.path() / "result.txt";
  // Two runs within a case's time.
  const auto [status, output] =
      testing::runThisCaseAgain({{kPictureVariable, (dir.path() / "picture.png").string()}, {kResultVariable, result.string()}},
                                std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS / 2 - 10));
  EXPECT_EQ(status, 0) << output;
  RunResult run;
  if (std::filesystem::exists(result)) run.said = brimvale::testing::readFile(result);
  std::istringstream in(run.said);
  std::string word;
  while (in >> word) {
    if (word == "points") in >> run.width >> run.height;
    if (word == "icon") in >> run.icon;
    if (word == "colour") in >> run.colour[0] >> run.colour[1] >> run.colour[2];
    if (word == "peak") in >> run.peak;
  }
  if (status != 0 || run.peak == 0) return std::nullopt;
  return run;
}

// A legal PNG near the byte cap: 4096 x 4096 pixels of the picture's colour, 16 bits a channel
// with alpha, its rows stored without compression (128 MiB).
std::string pngNearTheByteCap() {
  constexpr std::uint32_t kSide = 4096;
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, std::string_view data) {
    png += be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t from = png.size();
    png += type;
    png += data;
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + from), static_cast<uInt>(png.size() - from));
    png += be32(static_cast<std::uint32_t>(crc));
  };
  chunk("IHDR", be32(kSide) + be32(kSide) + std::string{16, 6, 0, 0, 0});
  // The rows: no filter, then each pixel's channels, most significant byte first.
  std::string row(1 + kSide * 8, '\0');
  for (std::uint32_t x = 0; x < kSide; ++x) {
    const std::uint8_t channels[4] = {std::uint8_t(kColour >> 24), std::uint8_t(kColour >> 16), std::uint8_t(kColour >> 8), 0xff};
    for (int c = 0; c < 4; ++c) row[1 + x * 8 + c * 2] = row[2 + x * 8 + c * 2] = char(channels[c]);
  }
  std::string raw;
  raw.reserve(std::size_t{kSide} * row.size());
  for (std::uint32_t y = 0; y < kSide; ++y) raw += row;
  // A zlib stream of stored blocks, in IDAT chunks of about 1 MiB.
  std::string stream("\x78\x01", 2);
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t size = std::min<std::size_t>(raw.size() - at, 65535);
    stream += char(at + size == raw.size() ? 1 : 0);
    stream += std::string{char(size & 0xff), char(size >> 8), char(~size & 0xff), char((~size >> 8) & 0xff)};
    stream.append(raw, at, size);
    at += size;
    if (stream.size() >= (1u << 20)) {
      chunk("IDAT", stream);
      stream.clear();
    }
  }
  stream += be32(static_cast<std::uint32_t>(::adler32(::adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()),
                                                      static_cast<uInt>(raw.size()))));
  chunk("IDAT", stream);
  chunk("IEND", "");
  return png;
}

// A loopback host in the test's own process (so that the publisher's program holds only what it
// receives of them) that answers every request with one body, a thread per connection, sent from
// its one copy. Held, it answers only once released.
class LargePictureHost {
public:
  LargePictureHost(std::string body, bool held) : body_(std::move(body)), held_(held) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback port: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~LargePictureHost() {
    stop_ = true;
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }
  LargePictureHost(const LargePictureHost&) = delete;
  LargePictureHost& operator=(const LargePictureHost&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void release() { held_ = false; }

private:
  void accept() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections_.emplace_back([this, connection] { answer(connection); });
    }
  }
  // Whether `fd` is ready for `events` within 50 ms; false once the host stops.
  bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return !stop_ && ::poll(&p, 1, 50) > 0;
  }
  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      if (!ready(connection, POLLIN)) continue;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    while (!stop_ && held_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n";
    for (std::string_view part : {std::string_view(head), std::string_view(body_)}) {
      while (!part.empty() && !stop_) {
        if (!ready(connection, POLLOUT)) continue;
        const ssize_t put = ::send(connection, part.data(), std::min<std::size_t>(part.size(), 1 << 20), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (put <= 0) break;
        part.remove_prefix(static_cast<std::size_t>(put));
      }
    }
    ::close(connection);
  }

  const std::string body_;
  std::atomic<bool> held_;
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's
};

// What a run with large pictures is, and where it finds them and says what it saw.
constexpr const char* kLargeRunVariable = "BRIMVALE_TEST_NATIVE_LARGE_RUN";
constexpr const char* kLargeHostVariable = "BRIMVALE_TEST_NATIVE_LARGE_HOST";
constexpr const char* kGateVariable = "BRIMVALE_TEST_NATIVE_LARGE_GATE";

// One run of the publisher's program with large pictures: "small" has one ad with one 320 x 160
// PNG; "real" one ad whose main picture and two icons are the large host's PNG near the byte cap;
// "slow" the same through a decoder that reads slowly and never answers; "behind" two such ads
// whose logo, asked for first, is a slow progressive JPEG, their PNGs sent only once both ads'
// JPEGs have their decoders (it then writes the file at `gatePath`). It writes each ad's answer,
// the pictures it has, the refusals said and its peak to `resultPath`.
void runWithLargePictures(const std::string& kind, const std::string& large, const char* resultPath,
                          const std::string& gatePath) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  ASSERT_TRUE(testing::settleOnWifi());
  DVASetApplicationActiveSource([] { return true; });
  if (kind == "slow") mediadecoder::testing::useStandInDecoder(BRIMVALE_SLOW_IMAGE_DECODER, {"SLOW"});
  TestAdHost host(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads");
  DVASetAdServerBaseURL(host.baseURL());
  host.serve("/img/small.png", {200, {{"Content-Type", "image/png"}}, onePng(320, 160), 0ms});
  const int ads = kind == "behind" ? 2 : 1;
  Dictionary ad{{"type", "native"}, {"template_id", std::int64_t{1}}, {"headline", "Star Basket"}, {"body", "Catch the stars"}};
  if (kind == "small") {
    ad["images"] = Array{Dictionary{{"url", host.baseURL() + "/img/small.png"}}};
    ad["attribution"] = Dictionary{{"text", "Ad"}};
  } else {
    ad["images"] = Array{Dictionary{{"url", large + "/main.png"}}};
    ad["attribution"] = Dictionary{{"text", "Ad"},
                                   {"images", Array{Dictionary{{"url", large + "/icon.png?1"}}, Dictionary{{"url", large + "/icon.png?2"}}}}};
  }
  if (kind == "behind") {
    host.serve("/img/slow.jpg", {200, {{"Content-Type", "image/jpeg"}}, testing::slowProgressiveJpeg(), 0ms});
    ad["secondary_image"] = Dictionary{{"url", host.baseURL() + "/img/slow.jpg"}};
  }
  auto coreWebView = DVASDKCoreWebView::make();
  DVASlotEnvironment environment;
  environment.coreController = DVASDKCoreController::make(coreWebView);
  auto root = std::make_shared<uikit::ViewController>();
  uikit::Window window(uikit::Rect{0, 0, 640, 480});
  window.setRootViewController(root);
  window.makeKeyAndVisible();

  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  const std::uint64_t before = mediadecoder::testing::pictureDecodersUsed();
  std::vector<std::shared_ptr<testing::NativeArticlePublisher>> publishers;
  std::vector<std::shared_ptr<DVAAdLoader>> loaders;
  for (int i = 0; i < ads; ++i) {
    testing::answerWithNativeAd(host, ad);
    publishers.push_back(std::make_shared<testing::NativeArticlePublisher>());
    loaders.push_back(DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, {"1"}, {}, environment));
    loaders.back()->setDelegate(publishers.back());
    loaders.back()->loadRequest(DVARequest());
  }
  auto allAnswered = [&] {
    return std::all_of(publishers.begin(), publishers.end(), [](const auto& p) { return p->answered(); });
  };
  if (kind == "behind") {
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return mediadecoder::testing::pictureDecodersUsed() - before >= 2 || allAnswered(); }, 60s));
    ASSERT_TRUE(brimvale::testing::writeFile(gatePath, "the JPEGs have their decoders"));
  }
  ASSERT_TRUE(dispatch::runMainUntil(allAnswered, std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS / 2)));
  DVALoggingQueue().sync([] {});

  std::ofstream out(resultPath);
  for (const auto& publisher : publishers) {
    if (!publisher->article) {
      out << "ad failed\n";
      continue;
    }
    const auto& article = publisher->article;
    int pictures = 0;
    for (const auto& image : article->images()) pictures += image->image() != nullptr;
    if (article->attribution()) {
      for (const auto& icon : article->attribution()->icons()) pictures += icon->image() != nullptr;
    }
    out << "ad pictures " << pictures << "\n";
  }
  for (const auto& line : log.lines()) {
    if (line.rfind("<Deviri> Refused ", 0) == 0) out << "refused " << line << "\n";
  }
  out << "peak " << brimvale::testing::peakResidentBytes(::getpid()).value_or(0) << "\n";
  ASSERT_TRUE(out.good());
  out.close();
  loaders.clear();
  if (kind == "slow") mediadecoder::testing::useStandInDecoder("");
  DVASetApplicationActiveSource({});
  testing::noLongerOnWifi();
}

struct LargeRun {
  std::vector<std::string> ads;       // "failed", or "pictures N", for each ad
  std::vector<std::string> refusals;  // the publisher's lines
  std::uint64_t peak = 0;
  std::string said;
};

class NativePictureMemoryE2E : public ::testing::Test {
protected:
  // Runs the current case again as the publisher, a run of `kind`, the large pictures coming from
  // `host` (released by the run's gate when it has one).
  std::optional<LargeRun> largeRun(const std::string& kind, LargePictureHost* host = nullptr) {
    brimvale::testing::TempDir dir;
    const auto result = dir.path() / "result.txt", gate = dir.path() / "gate";
    auto child = std::make_unique<brimvale::testing::ChildProcess>(brimvale::testing::ChildProcess::Options{
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()},
        {{kLargeRunVariable, kind},
         {kLargeHostVariable, host ? host->baseURL() : ""},
         {kResultVariable, result.string()},
         {kGateVariable, gate.string()}},
        dir.path() / "output.txt",
        dir.path() / "output.txt"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS / 2);
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() < until) {
      status = child->wait(std::chrono::milliseconds(100));
      if (host && std::filesystem::exists(gate)) host->release();
    }
    child.reset();  // ends it, if it still runs
    const std::string output = brimvale::testing::readFile(dir.path() / "output.txt");
    EXPECT_EQ(status, 0) << output;
    LargeRun run;
    if (std::filesystem::exists(result)) run.said = brimvale::testing::readFile(result);
    std::istringstream in(run.said);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ad ", 0) == 0) run.ads.push_back(line.substr(3));
      if (line.rfind("refused ", 0) == 0) run.refusals.push_back(line.substr(8));
      if (line.rfind("peak ", 0) == 0) run.peak = std::stoull(line.substr(5));
    }
    if (status != 0 || run.peak == 0) return std::nullopt;
    return run;
  }

  // Runs as the publisher when this is such a run.
  bool isThePublisher() {
    const char* kind = std::getenv(kLargeRunVariable);
    if (!kind) return false;
    runWithLargePictures(kind, std::getenv(kLargeHostVariable), std::getenv(kResultVariable), std::getenv(kGateVariable));
    return true;
  }
};

// Pictures are kept at the size they can be shown: eleven pictures of 64 MiB each once decoded cost
// the publisher's program little more than eleven of 320 x 160, and still show at their own size.
TEST_F(NativePictureMemoryE2E, TheLargestPicturesCostThePublishersProgramLittleMoreThanSmallOnes) {
  if (std::getenv(kPictureVariable) && std::getenv(kResultVariable)) {
    return runAsThePublisher(std::getenv(kPictureVariable), std::getenv(kResultVariable));
  }
  const std::string large = onePng(4096, 4096);
  ASSERT_LT(large.size(), 128u * 1024) << "a one-colour picture of a few KB";
  const auto small = publisherRun(onePng(320, 160));
  ASSERT_TRUE(small);
  const auto big = publisherRun(large);
  ASSERT_TRUE(big);
  std::cout << "publisher's peak with 320 x 160 pictures: " << small->peak / kMiB << " MiB; with 4096 x 4096: "
            << big->peak / kMiB << " MiB\n";
  EXPECT_EQ((std::vector{small->width, small->height, small->icon}), (std::vector{320.0, 160.0, 320.0}));
  EXPECT_EQ((std::vector{big->width, big->height, big->icon}), (std::vector{4096.0, 4096.0, 4096.0}))
      << "the sizes in points are the pictures' own";
  const std::array<int, 3> colour{0x33, 0x66, 0xcc};
  EXPECT_EQ(small->colour, colour) << "the picture is shown\n"
                                   << small->said;
  EXPECT_EQ(big->colour, colour) << "the picture is shown\n"
                                 << big->said;
  EXPECT_LT(big->peak, small->peak + 160 * kMiB)
      << "peaks: " << small->peak / kMiB << " MiB and " << big->peak / kMiB << " MiB";
}

// An ad whose main picture and two icons are legal PNGs near the byte cap costs the publisher's
// program little more than an ad of one small picture: its decoder takes each picture's bytes as
// they come, and no more than a small window of them waits in the app, the transfer held back
// meanwhile. The pictures load, at their sizes.
TEST_F(NativePictureMemoryE2E, PicturesNearTheByteCapWaitInTheAppOnlyAWindowAtATime) {
  if (isThePublisher()) return;
  const auto small = largeRun("small");
  ASSERT_TRUE(small);
  LargePictureHost host(pngNearTheByteCap(), false);
  const auto real = largeRun("real", &host);
  ASSERT_TRUE(real);
  std::cout << "publisher's peak with one small picture: " << small->peak / kMiB
            << " MiB; with three of 128 MiB: " << real->peak / kMiB << " MiB\n";
  EXPECT_EQ(small->ads, std::vector<std::string>{"pictures 1"}) << small->said;
  EXPECT_EQ(real->ads, std::vector<std::string>{"pictures 3"}) << real->said;
  EXPECT_EQ(real->refusals, std::vector<std::string>{});
  EXPECT_LT(real->peak, small->peak + 100 * kMiB) << "peaks: " << small->peak / kMiB << " MiB and " << real->peak / kMiB << " MiB";
}

// The same ad through a decoder that takes a little of each picture every second and never answers
// (within any wait for one write): what waits for it stays within the window, and the decoder is
// ended once a picture's bytes have waited 20 s in all; the ad fails as it does when one of its
// pictures cannot load, each picture that failed with one line.
TEST_F(NativePictureMemoryE2E, PicturesNearTheByteCapForADecoderThatReadsSlowlyFailWithALineAndCostLittle) {
  if (isThePublisher()) return;
  const auto small = largeRun("small");
  ASSERT_TRUE(small);
  LargePictureHost host(pngNearTheByteCap(), false);
  const auto slow = largeRun("slow", &host);
  ASSERT_TRUE(slow);
  std::cout << "publisher's peak with one small picture: " << small->peak / kMiB
            << " MiB; with three of 128 MiB for a slow decoder: " << slow->peak / kMiB << " MiB\n";
  EXPECT_EQ(slow->ads, std::vector<std::string>{"failed"}) << slow->said;
  ASSERT_FALSE(slow->refusals.empty()) << slow->said;
  std::set<std::string> refused;
  for (const auto& line : slow->refusals) {
    const auto colon = line.rfind(": ");
    EXPECT_EQ(line.substr(colon), ": its decoder left its bytes waiting for more than 20 s in all.") << line;
    EXPECT_TRUE(refused.insert(line.substr(0, colon)).second) << "said twice: " << line;
  }
  // Two decoders take the ad's pictures side by side, so which of them runs out first is theirs to
  // race; every line names one of the ad's pictures.
  const std::string prefix = "<Deviri> Refused the native ad image " + host.baseURL();
  const std::set<std::string> pictures{prefix + "/main.png", prefix + "/icon.png?1", prefix + "/icon.png?2"};
  for (const auto& picture : refused) EXPECT_TRUE(pictures.contains(picture)) << picture;
  EXPECT_LT(slow->peak, small->peak + 100 * kMiB) << "peaks: " << small->peak / kMiB << " MiB and " << slow->peak / kMiB << " MiB";
}

// Two ads whose PNGs near the byte cap wait behind their ad's decoder, busy with a slow progressive
// JPEG: what waits stays within each picture's window, and every picture loads in turn.
TEST_F(NativePictureMemoryE2E, TwoAdsPicturesWaitingBehindASlowJpegCostLittle) {
  if (isThePublisher()) return;
  const auto small = largeRun("small");
  ASSERT_TRUE(small);
  LargePictureHost host(pngNearTheByteCap(), true);
  const auto behind = largeRun("behind", &host);
  ASSERT_TRUE(behind);
  std::cout << "publisher's peak with one small picture: " << small->peak / kMiB
            << " MiB; with two ads' PNGs of 128 MiB behind a slow JPEG: " << behind->peak / kMiB << " MiB\n";
  ASSERT_EQ(behind->ads.size(), 2u) << behind->said;
  for (const auto& ad : behind->ads) EXPECT_EQ(ad, "pictures 3") << behind->said;
  EXPECT_LT(behind->peak, small->peak + 100 * kMiB)
      << "peaks: " << small->peak / kMiB << " MiB and " << behind->peak / kMiB << " MiB";
}

}  // namespace
}  // namespace brimvale::ads
