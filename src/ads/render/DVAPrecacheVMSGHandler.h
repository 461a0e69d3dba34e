#pragma once
// "precache": downloads one resource of the creative into a file of its own under the ad
// code's temporary folder ("DaRazTemp"), and tells the creative how it goes with the event
// "onPrecacheEvent" ("precacheProgress", "precacheComplete" or "precacheCanceled", with
// "bytesLoaded", "totalBytes", "src" and "cachedSrc"). "abort" stops it and deletes the file.
// One download at a time. Main thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAVMSGHandler.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

class DVAPrecacheVMSGHandler : public DVAVMSGHandler {
public:
  // Larger downloads are cut off and reported as cancelled.
  static constexpr std::size_t kMaxDownloadBytes = 32u << 20;

  // `temporaryDirectory` gives the folder downloads go under (an empty path: there is none, and
  // every download is cancelled); by default the device's
  // temporaryPathWithCreation(true).
  explicit DVAPrecacheVMSGHandler(std::function<std::filesystem::path()> temporaryDirectory = {},
                                  network::HttpClient& client = network::HttpClient::shared());
  ~DVAPrecacheVMSGHandler() override;  // stops the download and deletes its file

  const ActionTable* actionBlockDictionary() const override;
  void adViewDidReceivePrecacheNotification(DVAAdView* adView, const Parameters& parameters);

  const std::optional<std::string>& sourceURL() const { return sourceURL_; }
  // The file of the download, once it has one.
  const std::optional<std::filesystem::path>& cachedURL() const { return cachedURL_; }
  bool hasStartedPreloading() const { return hasStartedPreloading_; }

  // The last path part of a server's suggested file name, made safe to put in a folder of our
  // own: no separators, no "." or "..", no control characters; "unknown" when nothing is left.
  static std::string safeFileName(const std::string& suggested);

private:
  void preload();
  void received(network::HttpResponse response);
  // Stops the download, deletes its file; the bytes it had written.
  std::int64_t cleanup();
  void sendEvent(const std::string& event, std::int64_t bytesLoaded);

  std::function<std::filesystem::path()> temporaryDirectory_;
  network::HttpClient& client_;
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  std::optional<std::string> sourceURL_;
  std::optional<std::filesystem::path> cachedURL_;
  bool hasStartedPreloading_ = false;
  network::HttpTask task_;
  std::int64_t expectedDataLength_ = -1;
  std::int64_t bytesWritten_ = 0;
  // Lets the download's completion find out whether this handler is still there.
  std::shared_ptr<DVAPrecacheVMSGHandler*> self_;
};

}  // namespace brimvale::ads
