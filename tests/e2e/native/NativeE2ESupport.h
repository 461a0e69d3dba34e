#pragma once
// What the whole-app native ad tests share: the publisher's delegate for an article ad, the ad host
// answering with one native ad, what a view draws at its middle, and a case run again in a process
// of its own.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeArticleAd.h"
#include "dispatch/Dispatch.h"
#include "foundation/Value.h"
#include "foundation/ValueJson.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/View.h"

namespace brimvale::ads::testing {

// The publisher's side of a native ad loader: the article ad it got, or the loader's error.
struct NativeArticlePublisher : DVANativeArticleAdLoaderDelegate {
  std::shared_ptr<DVANativeArticleAd> article;
  std::optional<DVARequestError> error;
  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader&, const std::shared_ptr<DVANativeArticleAd>& ad) override {
    article = ad;
  }
  void adLoaderDidFailToReceiveAdWithError(DVAAdLoader&, const DVARequestError& e) override { error = e; }
  bool answered() const { return article || error; }
};

// Has the page's next ad request answered with the native ad `ad`, served by `host`.
inline void answerWithNativeAd(brimvale::testing::TestAdHost& host, const foundation::Dictionary& ad) {
  host.serve("/native/ad", {200,
                            {{"Content-Type", "application/json"}, {"x-vaza-ad-format", "native"}},
                            nlohmann::json(foundation::Value(foundation::Dictionary{{"ads", foundation::Array{ad}}})).dump(),
                            std::chrono::milliseconds(0)});
  host.answerNext(brimvale::testing::TestAdHost::Answer::url(host.baseURL() + "/native/ad"));
}

// `width` x `height` opaque pixels of `rgb` as a picture in `format` ("png", "jpeg", "webp").
inline std::string pictureOf(const char* format, int width, int height, std::uint32_t rgb) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, (rgb << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr))
      << format << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// A progressive JPEG of about 250 KB that costs its decoder seconds of CPU time: 4096 x 4096 grey
// pixels (the most a picture may have), its colour kept at full resolution, in 96 scans, whose 95
// scans of detail come 30 times over. A decoder reads every scan whole, one it has read already
// too, each going through all of the picture's 786432 blocks (libjpeg took about 4 s here).
inline std::string slowProgressiveJpeg() {
  constexpr int kSide = 4096;
  brimvale::testing::TempDir dir;
  const auto ppm = dir.path() / "grey.ppm", scans = dir.path() / "scans.txt", jpeg = dir.path() / "slow.jpg";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n"
        << kSide << " " << kSide << "\n255\n"
        << std::string(std::size_t(kSide) * kSide * 3, '\x80');
  }
  // The DC of all three, then each AC coefficient of the luma alone and the chroma's four at a time.
  std::string script = "0,1,2: 0-0, 0, 0;\n";
  for (int k = 1; k <= 63; ++k) script += "0: " + std::to_string(k) + "-" + std::to_string(k) + ", 0, 0;\n";
  for (int component = 1; component <= 2; ++component) {
    for (int first = 1; first <= 63; first += 4) {
      script += std::to_string(component) + ": " + std::to_string(first) + "-" + std::to_string(std::min(63, first + 3)) + ", 0, 0;\n";
    }
  }
  EXPECT_TRUE(brimvale::testing::writeFile(scans, script));
  const std::string command = "cjpeg -sample 1x1,1x1,1x1 -scans '" + scans.string() + "' -outfile '" + jpeg.string() +
                              "' '" + ppm.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string once = brimvale::testing::readFile(jpeg);
  // The scans of detail: from the table before the second scan to the end of image. Neither
  // marker can be inside a scan's data, where every 0xff byte is followed by 0 or a restart's.
  const std::size_t first = once.find("\xff\xda");
  const std::size_t second = first == std::string::npos ? first : once.find("\xff\xda", first + 2);
  const std::size_t from = second == std::string::npos ? second : once.rfind("\xff\xc4", second);
  const bool made = from != std::string::npos && from > first && once.ends_with("\xff\xd9");
  EXPECT_TRUE(made) << "not the scans cjpeg makes";
  if (!made) return once;
  const std::size_t end = once.size() - 2;
  std::string slow = once.substr(0, from);
  for (int copy = 0; copy < 30; ++copy) slow += once.substr(from, end - from);
  return slow + "\xff\xd9";
}

// The colour (red, green, blue) `widget` of `width` x `height` draws at its middle, drawn apart
// from the screen, which other tests' windows share.
inline std::array<int, 3> colourAtMiddle(GtkWidget* widget, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* row = cairo_image_surface_get_data(surface) + (height / 2) * cairo_image_surface_get_stride(surface);
  std::uint32_t pixel;
  std::memcpy(&pixel, row + (width / 2) * 4, 4);
  cairo_surface_destroy(surface);
  return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
}

// One run of a case in a process of its own: its exit status (nullopt when it did not end in
// time) and everything it printed.
struct CaseRun {
  std::optional<int> status;
  std::string output;
};

// Runs the current case again, this program in a process of its own with `env` added to its
// environment, for at most `timeout`.
inline CaseRun runThisCaseAgain(std::map<std::string, std::optional<std::string>> env, std::chrono::seconds timeout) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  brimvale::testing::TempDir dir;
  const auto output = dir.path() / "output.txt";
  brimvale::testing::ChildProcess child({{std::filesystem::read_symlink("/proc/self/exe").string(),
                                          "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
                                         std::move(env),
                                         output,
                                         output});
  CaseRun run;
  run.status = child.wait(timeout);
  if (!run.status) child.stop();
  run.output = brimvale::testing::readFile(output);
  return run;
}

// Shows `view` in `parent` and waits until it is laid out at its frame there.
inline ::testing::AssertionResult shownIn(uikit::View& parent, uikit::View& view) {
  parent.addSubview(view);
  const bool laidOut = dispatch::runMainUntil(
      [&] {
        return gtk_widget_get_mapped(view.widget()) &&
               gtk_widget_get_allocated_width(view.widget()) >= static_cast<int>(view.frame().width);
      },
      std::chrono::seconds(10));
  if (laidOut) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "mapped " << gtk_widget_get_mapped(view.widget()) << ", width "
                                       << gtk_widget_get_allocated_width(view.widget());
}

}  // namespace brimvale::ads::testing
