#pragma once
// "precache": downloads a resource of the creative into a file of its own under the ad code's
// temporary folder ("DaRazTemp"), and tells the creative how it goes with the event
// "onPrecacheEvent" ("precacheProgress", "precacheComplete" or "precacheCanceled", with
// "bytesLoaded", "totalBytes", "src" and "cachedSrc"). "abort" stops the download (of "src", else
// the latest one) and deletes its file.
//
// The download is a page's request: a guest of the HTTP client, under the address rule of the
// core page's fetches (a public address, or the ad host itself, checked where each connection
// is made). Its body goes to the file piece by piece on a queue of its own, never through the
// main thread nor whole in memory. One download at a time; an ad may precache at most
// kMostPrecachesPerAd resources, of kMaxDownloadBytes in all; what is over is refused, said once
// per ad. The copy is the ad's own, kept by its ad view (DVAAdView::keepPrecachedCopy), and goes
// with the ad. The creative is never told where the file is: "cachedSrc" is the URL it asked
// for, and when it plays that URL the player plays the copy.
// Main thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/render/DVAVMSGHandler.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

class DVAPrecacheVMSGHandler : public DVAVMSGHandler {
public:
  // What one ad's downloads may take in all: a download over what is left is cut off and reported
  // as cancelled.
  static constexpr std::size_t kMaxDownloadBytes = 32u << 20;
  static constexpr std::size_t kMostPrecachesPerAd = 4;
  // A progress event at most every so many bytes written (and one at the end).
  static constexpr std::int64_t kProgressStepBytes = 256 << 10;

  // `temporaryDirectory` gives the folder downloads go under (an empty path: there is none, and
  // every download is cancelled); by default the device's
  // temporaryPathWithCreation(true).
  explicit DVAPrecacheVMSGHandler(std::function<std::filesystem::path()> temporaryDirectory = {},
                                  network::HttpClient& client = network::HttpClient::shared());
  ~DVAPrecacheVMSGHandler() override;  // stops the download and deletes the ad's copies

  const ActionTable* actionBlockDictionary() const override;
  void adViewDidReceivePrecacheNotification(DVAAdView* adView, const Parameters& parameters);

  // The latest download's URL.
  const std::optional<std::string>& sourceURL() const { return sourceURL_; }
  // The latest download's file, once it has one (the app's own knowledge: never told the page).
  const std::optional<std::filesystem::path>& cachedURL() const { return cachedURL_; }
  // A download is under way.
  bool hasStartedPreloading() const { return hasStartedPreloading_; }

  // The last path part of a server's suggested file name, made safe to put in a folder of our
  // own: no separators, no "." or "..", no control characters; "unknown" when nothing is left.
  static std::string safeFileName(const std::string& suggested);

  struct Download;    // shared with the network thread and the writing queue
  struct CopyHolder;  // an ad's copy, kept by its ad view

private:
  // A live ad view's current ad, its per-ad state started afresh when that is a new ad; nothing
  // without a view.
  std::optional<std::uint64_t> currentAd();
  void abort(const std::optional<std::string>& src);
  void preload(const std::string& src);
  // Refuses a precache of `src` (said once per ad for each kind); the creative hears "cancelled".
  void refuse(const std::string& src, const std::string& kind, const std::string& line);
  // What the writing queue reports, on the main thread.
  void downloadDidReport(std::uint64_t download, const std::string& event, std::int64_t bytes, std::int64_t expected,
                         const std::optional<std::filesystem::path>& file, bool dropsFile);
  // Stops the latest download, deletes its file; the bytes it had written.
  std::int64_t cleanup();
  void sendEvent(const std::string& event, std::int64_t bytesLoaded);
  void sendEvent(const std::string& event, std::int64_t bytesLoaded, std::int64_t totalBytes, const std::string& src);
  // Logs `line` once per ad, for each kind.
  void refuseOnce(const std::string& kind, const std::string& line);

  std::function<std::filesystem::path()> temporaryDirectory_;
  network::HttpClient& client_;
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  std::optional<std::string> sourceURL_;
  std::optional<std::filesystem::path> cachedURL_;
  bool hasStartedPreloading_ = false;
  network::HttpTask task_;
  std::shared_ptr<Download> download_;
  // What keeps the latest download's file: the ad view holds it, and letting go deletes the file.
  std::weak_ptr<CopyHolder> copy_;
  std::int64_t expectedDataLength_ = -1;
  // The ad the counts are of (DVAAdView::adToken()): its precaches, the bytes they took, and the
  // refusals logged.
  std::optional<std::uint64_t> ad_;
  std::size_t precachesOfAd_ = 0;
  std::int64_t bytesOfAd_ = 0;
  std::vector<std::string> refusalsLogged_;
  // Lets the download's reports find out whether this handler is still there.
  std::shared_ptr<DVAPrecacheVMSGHandler*> self_;
};

}  // namespace brimvale::ads
