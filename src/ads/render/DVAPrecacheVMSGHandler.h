#pragma once
// "precache": downloads one resource of the creative into a file of its own under the ad
// code's temporary folder ("DaRazTemp"), and tells the creative how it goes with the event
// "onPrecacheEvent" ("precacheProgress", "precacheComplete" or "precacheCanceled", with
// "bytesLoaded", "totalBytes", "src" and "cachedSrc"). "abort" stops it and deletes the file.
//
// The download is a page's request: a guest of the HTTP client, under the address rule of the
// core page's fetches (a public address, or the ad host itself, checked where each connection
// is made), one per ad that the view loads, and at most kMaxDownloadBytes. Its body goes to the
// file piece by piece on a queue of its own, never through the main thread nor whole in memory.
// The creative is never told where the file is ("cachedSrc" is always empty): the path names
// the player, and no ad page may load a local file anyway.
// One download at a time. Main thread.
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
  // Larger downloads are cut off and reported as cancelled.
  static constexpr std::size_t kMaxDownloadBytes = 32u << 20;
  // A progress event at most every so many bytes written (and one at the end).
  static constexpr std::int64_t kProgressStepBytes = 256 << 10;

  // `temporaryDirectory` gives the folder downloads go under (an empty path: there is none, and
  // every download is cancelled); by default the device's
  // temporaryPathWithCreation(true).
  explicit DVAPrecacheVMSGHandler(std::function<std::filesystem::path()> temporaryDirectory = {},
                                  network::HttpClient& client = network::HttpClient::shared());
  ~DVAPrecacheVMSGHandler() override;  // stops the download and deletes its file

  const ActionTable* actionBlockDictionary() const override;
  void adViewDidReceivePrecacheNotification(DVAAdView* adView, const Parameters& parameters);

  const std::optional<std::string>& sourceURL() const { return sourceURL_; }
  // The file of the download, once it has one (the app's own knowledge: never told the page).
  const std::optional<std::filesystem::path>& cachedURL() const { return cachedURL_; }
  bool hasStartedPreloading() const { return hasStartedPreloading_; }

  // The last path part of a server's suggested file name, made safe to put in a folder of our
  // own: no separators, no "." or "..", no control characters; "unknown" when nothing is left.
  static std::string safeFileName(const std::string& suggested);

  struct Download;  // shared with the network thread and the writing queue

private:
  void preload();
  // What the writing queue reports, on the main thread.
  void downloadDidReport(std::uint64_t download, const std::string& event, std::int64_t bytes, std::int64_t expected,
                         const std::optional<std::filesystem::path>& file, bool dropsFile);
  // Stops the download, deletes its file; the bytes it had written.
  std::int64_t cleanup();
  void sendEvent(const std::string& event, std::int64_t bytesLoaded);
  // Logs `line` once per ad the view loads, for each kind.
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
  std::int64_t expectedDataLength_ = -1;
  // The ad (the view's load) that had its one precache, and the refusals logged for each.
  std::optional<std::uint64_t> precachedAd_;
  std::optional<std::uint64_t> refusalsAd_;
  std::vector<std::string> refusalsLogged_;
  // Lets the download's reports find out whether this handler is still there.
  std::shared_ptr<DVAPrecacheVMSGHandler*> self_;
};

}  // namespace brimvale::ads
