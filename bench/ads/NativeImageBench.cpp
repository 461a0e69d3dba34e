// A native ad's two pictures (a 1200 x 628 photograph as JPEG and a 256 x 256 PNG logo), and the
// same with its attribution's icon (a 96 x 96 PNG, kept at 64 x 64), from a loopback host: the time
// from the ad's response to "loaded" (its assets' completion), with the pictures decoded in the
// media decoder as the app does (one ad's pictures share up to two decoders), side by side in one
// run with the same pictures fetched by the same client and decoded in this process with gdk-pixbuf
// (the way it was before). Then the steps, each picture alone: its decoding here from bytes in
// memory, and the same bytes through a decoder of its own (a spare), to its pixels.
// GAP_MS of idle main loop before each ad (0: back to back) leaves the app the time it has between
// ads in use, in which it readies its spare decoders. The decoder runs with its system-call filter
// and, in rounds of their own, without it: each is preceded by an uncounted ad that uses up the spare
// decoders made the other way.
//   [BRIMVALE_BENCH_WITHOUT_NAMESPACES=1] build/bench/ads/bench_native_images [ROUNDS] [GAP_MS]
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ads/native/DVANativeAdImage.h"
#include "ads/native/DVANativeArticleAd.h"
#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/ImageDecoder.h"
#include "network/HttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "uikit/Image.h"

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;

std::string encoded(const char* format, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Smooth gradients with some grain: a photograph's kind of bytes.
  std::uint32_t state = 2463534242u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>((x * 255 / width + (state & 15)) & 0xff);
      p[1] = static_cast<guchar>((y * 255 / height + ((state >> 4) & 15)) & 0xff);
      p[2] = static_cast<guchar>(((x + y) * 128 / (width + height) + ((state >> 8) & 15)) & 0xff);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The ad as the app loads it: its pictures through the media decoder.
double throughTheDecoder(const std::string& base, int round, bool icon) {
  const std::string query = "?r=" + std::to_string(round);
  const auto start = Clock::now();
  foundation::Dictionary object{{"headline", "h"},
                                {"body", "b"},
                                {"images", foundation::Array{foundation::Dictionary{{"url", base + "/photo.jpg" + query}}}},
                                {"secondary_image", foundation::Dictionary{{"url", base + "/logo.png" + query}}}};
  if (icon) {
    object["attribution"] = foundation::Dictionary{{"image", foundation::Dictionary{{"url", base + "/icon.png" + query}}}};
  }
  auto ad = ads::DVANativeArticleAd::initWithDictionaryOptions(object, nullptr);
  bool done = false, failed = false;
  ad->loadAssetsWithCompletionHandler([&](const std::optional<ads::DVAError>& error) {
    done = true;
    failed = error.has_value();
  });
  dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(60));
  if (!done || failed || ad->images().empty() || !ad->images()[0]->image()) {
    std::fprintf(stderr, "the ad did not load through the decoder\n");
    std::exit(1);
  }
  return milliseconds(Clock::now() - start);
}

// The same pictures fetched alike and decoded here.
double inProcess(const std::string& base, int round, bool icon) {
  const std::string query = "?r=" + std::to_string(round);
  const auto start = Clock::now();
  std::vector<const char*> paths{"/photo.jpg", "/logo.png"};
  if (icon) paths.push_back("/icon.png");
  std::atomic<int> left{static_cast<int>(paths.size())};
  std::vector<std::shared_ptr<uikit::Image>> images(paths.size());
  int index = 0;
  for (const char* path : paths) {
    network::HttpRequest request;
    request.url = base + path + query;
    request.maxBodyBytes = ads::kDVANativeAdImageMaxBytes;
    request.guest = true;
    const int at = index++;
    network::HttpClient::shared().start(
        std::move(request),
        [&, at](network::HttpResponse response) {
          images[at] = uikit::Image::imageWithData(
              {reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()}, 1.0,
              ads::kDVANativeAdImageMaxPixels);
          // Heard on the main queue, as the ad's "loaded" is: a count changed on this thread alone
          // would be seen only at the main loop's next 5 ms look.
          dispatch::main().async([&left] { --left; });
        },
        dispatch::global());
  }
  dispatch::runMainUntil([&] { return left == 0; }, std::chrono::seconds(60));
  if (left != 0 || std::count(images.begin(), images.end(), nullptr) != 0) {
    std::fprintf(stderr, "the pictures did not decode in this process\n");
    std::exit(1);
  }
  return milliseconds(Clock::now() - start);
}

// One picture's bytes from memory through a decoder of its own (a spare, when one is ready), as a
// thread off the main one sees it: from asking to its pixels.
double aloneThroughADecoder(const char* format, const std::string& bytes, mediadecoder::ImageBox box) {
  std::atomic<bool> done{false};
  bool decoded = false;
  double took = 0;
  std::thread worker([&] {
    const auto start = Clock::now();
    std::string why;
    decoded = mediadecoder::ImageDecoder::decode(
                  format, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                  ads::kDVANativeAdImageMaxPixels, &why, box)
                  .has_value();
    took = milliseconds(Clock::now() - start);
    done = true;
  });
  dispatch::runMainUntil([&] { return done.load(); }, std::chrono::seconds(60));
  worker.join();
  if (!decoded) {
    std::fprintf(stderr, "a %s picture did not decode through the decoder\n", format);
    std::exit(1);
  }
  return took;
}

// The same decoded here by gdk-pixbuf, as inProcess() does.
double aloneInProcess(const std::string& bytes) {
  const auto start = Clock::now();
  auto image = uikit::Image::imageWithData({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 1.0,
                                           ads::kDVANativeAdImageMaxPixels);
  const double took = milliseconds(Clock::now() - start);
  if (!image) {
    std::fprintf(stderr, "a picture did not decode in this process\n");
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // BRIMVALE_BENCH_WITHOUT_NAMESPACES=1: the decoders in the sandbox that needs no namespace.
  if (const char* without = std::getenv("BRIMVALE_BENCH_WITHOUT_NAMESPACES"); without && std::string(without) == "1") {
    mediadecoder::testing::useSandboxWay(mediadecoder::SandboxWay::Landlock);
    std::printf("decoders without namespaces of their own (Landlock)\n");
  }
  const int gap = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  auto idle = [gap] {
    if (gap > 0) dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(gap));
  };
  const std::string photo = encoded("jpeg", 1200, 628), logo = encoded("png", 256, 256), icon = encoded("png", 96, 96);
  testing::LoopbackHttpServer host;
  host.on("/photo.jpg", {200, "image/jpeg", photo, std::chrono::milliseconds(0), {}});
  host.on("/logo.png", {200, "image/png", logo, std::chrono::milliseconds(0), {}});
  host.on("/icon.png", {200, "image/png", icon, std::chrono::milliseconds(0), {}});
  const std::string base = host.baseURL();
  // One of each first, not counted: the client's connections, the loaders and the decoder's
  // program are then as a running app has them.
  throughTheDecoder(base, -1, true);
  inProcess(base, -2, true);
  struct Figures {
    std::vector<double> child, unfiltered, local;
  };
  Figures figures[2];
  for (int round = 0; round < rounds; ++round) {
    // Alternated, so that the machine's load falls on all alike.
    for (const bool withIcon : {false, true}) {
      Figures& f = figures[withIcon];
      const int at = 10 * round + (withIcon ? 5 : 0);
      for (const bool filtered : {true, false}) {
        mediadecoder::testing::useSystemCallFilter(filtered);
        idle();
        throughTheDecoder(base, at + (filtered ? 0 : 1) + 1000000, withIcon);
        idle();
        (filtered ? f.child : f.unfiltered).push_back(throughTheDecoder(base, at + (filtered ? 2 : 3), withIcon));
      }
      idle();
      f.local.push_back(inProcess(base, at + 4, withIcon));
    }
  }
  mediadecoder::testing::useSystemCallFilter(true);
  auto fastest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (const bool withIcon : {false, true}) {
    const Figures& f = figures[withIcon];
    const double c = median(f.child), u = median(f.unfiltered), l = median(f.local);
    if (withIcon) {
      std::printf(
          "native ad, a main picture, a logo and an icon (%zu + %zu + %zu bytes), response to loaded, median of "
          "%d, %d ms between ads:\n",
          photo.size(), logo.size(), icon.size(), rounds, gap);
    } else {
      std::printf("native ad, two pictures (%zu + %zu bytes), response to loaded, median of %d, %d ms between ads:\n",
                  photo.size(), logo.size(), rounds, gap);
    }
    std::printf("  decoded in the media decoder: %8.1f ms (fastest %.1f)\n", c, fastest(f.child));
    std::printf("  the same without its filter:  %8.1f ms (fastest %.1f)\n", u, fastest(f.unfiltered));
    std::printf("  decoded in this process:      %8.1f ms (fastest %.1f)\n", l, fastest(f.local));
    std::printf("  ratio: %.2fx (goal <= 1.3x); the filter's: %.2fx\n", c / l, c / u);
  }
  struct Step {
    const char* name;
    const char* format;
    const std::string& bytes;
    bool icon;
    std::vector<double> here, alone;
  };
  Step steps[] = {{"the main picture (JPEG)", "jpeg", photo, false, {}, {}},
                  {"the logo (PNG)", "png", logo, false, {}, {}},
                  {"the icon (PNG)", "png", icon, true, {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (Step& step : steps) {
      step.here.push_back(aloneInProcess(step.bytes));
      idle();
      step.alone.push_back(aloneThroughADecoder(step.format, step.bytes, ads::DVANativeAdImage::pictureBox(step.icon)));
    }
  }
  std::printf("each picture alone, from bytes in memory, median of %d:\n", rounds);
  for (const Step& step : steps) {
    const double here = median(step.here), alone = median(step.alone);
    std::printf("  %-24s decoded here %6.2f ms, through a decoder %6.2f ms (%.2f ms more)\n", step.name, here, alone,
                alone - here);
  }
  return 0;
}
