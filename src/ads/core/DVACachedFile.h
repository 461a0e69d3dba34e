#pragma once
// One URL downloaded into a file of the cache folder and revalidated with "If-Modified-Since",
// with each redirect put to the delegate; and the click tracker, which follows a click or
// tracking URL through its redirects and reports where it ended, once.
//
// Everything runs on the main thread: the operations are called there and the delegates are
// called there. Requests go through a process-wide HTTP client, so cookies set by one tracking
// chain are sent by the next (kept in memory only).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

// Failures of the exchange: the code is the HTTP client's error code.
inline constexpr const char* kDVANetworkErrorDomain = "com.deviri.ads.network";
// An answer other than 200 and 304: the code is the HTTP status.
inline constexpr const char* kDVAHTTPStatusErrorDomain = "com.deviri.ads.http";
// The largest body kept; a longer one fails the download.
inline constexpr std::size_t kDVACachedFileMaxBodyBytes = 16u << 20;
// The most of a ping's answer that is read; the rest is left unread.
inline constexpr std::size_t kDVAPingMaxBodyBytes = 4096;

// "EEE, dd MMM yyyy HH:mm:ss" in GMT (no zone written or read), en_US_POSIX.
std::string DVAHTTPDateStringFromDate(foundation::Date date);
// Blanks around the text are ignored; nothing when it is not such a date.
std::optional<foundation::Date> DVADateFromHTTPDateString(const std::string& text);

class DVACachedFile;

class DVACachedFileDelegate {
public:
  virtual ~DVACachedFileDelegate() = default;
  // An error refuses the redirect: the download stops and fails with that error.
  virtual std::optional<DVAError> cachedFileShouldRedirectToURL(DVACachedFile& file, const std::string& url) = 0;
  virtual void cachedFileDownloadDidEnd(DVACachedFile& file) = 0;
  virtual void cachedFileDownloadDidFail(DVACachedFile& file, const std::optional<DVAError>& error) = 0;
};

class DVACachedFile : public std::enable_shared_from_this<DVACachedFile> {
public:
  static std::shared_ptr<DVACachedFile> initWithURL(
      std::string sourceURL, network::HttpClient& client = network::HttpClient::shared());
  DVACachedFile(std::string sourceURL, network::HttpClient& client);
  ~DVACachedFile();  // stops a running download
  DVACachedFile(const DVACachedFile&) = delete;
  DVACachedFile& operator=(const DVACachedFile&) = delete;

  // <cache folder>/<host>/<hash of the URL in hex>; "@local" stands for a URL without a host.
  // Nothing when the host cannot name a folder ("." or ".."): such a file fails every download.
  // Worked out on first use and kept.
  std::optional<std::filesystem::path> filePath();
  // Removes the empty folders in `cacheFolder` that cache files of earlier runs left (folders
  // whose names start with "." are not theirs and stay). For start-up, off the main thread.
  static void removeEmptyHostFolders(const std::filesystem::path& cacheFolder);
  bool fileExists();
  // The file as UTF-8 text; nothing when it is missing or not UTF-8.
  std::optional<std::string> contentAsString();
  // The file's modification time as an HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT").
  std::optional<std::string> fileModificationRFC1123DateString();

  // Start a download unless one is running. The cache buster adds "unique=<seconds>" to the URL
  // and makes this and every later download reload (cachePolicy 1).
  void validate() { beginFetchWithCacheBuster(false); }
  void validateWithCacheBuster() { beginFetchWithCacheBuster(true); }
  void cancel();
  // Stops the download and deletes the file, and its host's folder when that is left empty.
  void invalidate();
  // A ping keeps nothing: it reads at most kDVAPingMaxBodyBytes of each answer and never touches
  // the file (no If-Modified-Since, nothing written or deleted); a 200 simply ends it.
  void setPing(bool ping) { ping_ = ping; }
  bool isPing() const { return ping_; }
  // Requests of a guest are the HTTP client's guest requests (an ad page asked for them), for the
  // page `page` (HttpRequest::guestPage).
  void setGuest(bool guest, std::uint64_t page = 0) {
    guest_ = guest;
    guestPage_ = page;
  }
  bool isFetching() const { return fetching_; }

  const std::string& sourceURL() const { return sourceURL_; }
  void setSourceURL(std::string url) { sourceURL_ = std::move(url); }
  // The URL of the latest request: the source, or where the latest redirect led.
  const std::string& HTTPDestinationURL() const { return HTTPDestinationURL_; }
  void setHTTPDestinationURL(std::string url) { HTTPDestinationURL_ = std::move(url); }
  // 0: the protocol's caching; 1: reload, ignoring local data. Our HTTP client keeps no local
  // copies, so both fetch from the network; 1 is kept for the callers that read it.
  long cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(long policy) { cachePolicy_ = policy; }
  long HTTPStatusCode() const { return HTTPStatusCode_; }
  const DVAHeaders& HTTPHeaders() const { return HTTPHeaders_; }
  const std::string& receivedModificationDate() const { return receivedModificationDate_; }
  void setDelegate(std::weak_ptr<DVACachedFileDelegate> delegate) { delegate_ = std::move(delegate); }

  std::string description();

private:
  void beginFetchWithCacheBuster(bool cacheBuster);
  void startRequest(const std::string& url);
  void didReceive(network::HttpResponse response);
  void followRedirect(const network::HttpResponse& response, const std::string& location);
  void save(const std::string& body);
  void cleanUp();
  void fail(const std::optional<DVAError>& error);
  std::shared_ptr<DVACachedFileDelegate> delegate() const { return delegate_.lock(); }

  network::HttpClient* client_;
  std::string sourceURL_;
  std::string HTTPDestinationURL_;
  long cachePolicy_ = 0;
  bool pathWorkedOut_ = false;
  std::optional<std::filesystem::path> filePath_;
  std::string receivedModificationDate_;
  long HTTPStatusCode_ = 0;
  DVAHeaders HTTPHeaders_;
  std::weak_ptr<DVACachedFileDelegate> delegate_;

  bool fetching_ = false;
  bool ping_ = false;
  bool guest_ = false;
  std::uint64_t guestPage_ = 0;
  network::HttpTask task_;
  std::uint64_t generation_ = 0;  // completions of an earlier request are ignored
  std::optional<std::string> ifModifiedSince_;
  int redirects_ = 0;
};

class DVAClickTracker;

class DVAClickTrackerDelegate {
public:
  virtual ~DVAClickTrackerDelegate() = default;
  // The last URL requested: the end of the redirect chain, or the first URL that is not http(s).
  virtual void trackerDidRedirect(DVAClickTracker&, const std::string& /*url*/) {}
  virtual void trackerDidFailWithError(DVAClickTracker&, const std::optional<DVAError>& /*error*/) {}
};

// A desktop application is never suspended, so a tracking download simply runs to its end. The
// download is a ping (DVACachedFile::setPing): a tracker keeps no file.
class DVAClickTracker : public DVACachedFileDelegate, public std::enable_shared_from_this<DVAClickTracker> {
public:
  static std::shared_ptr<DVAClickTracker> create(network::HttpClient& client = network::HttpClient::shared());
  explicit DVAClickTracker(network::HttpClient& client) : client_(&client) {}
  ~DVAClickTracker() override;  // stops the download and deletes its file
  DVAClickTracker(const DVAClickTracker&) = delete;
  DVAClickTracker& operator=(const DVAClickTracker&) = delete;

  // Starts over: resets, then (for a URL) follows it. One result per URL reaches the delegate.
  void trackURL(const std::optional<std::string>& url);
  void reset();

  bool hasTracked() const { return hasTracked_; }
  std::shared_ptr<DVAClickTrackerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAClickTrackerDelegate> delegate) { delegate_ = std::move(delegate); }
  // A tracker of a URL a page or an ad host chose: its requests are the HTTP client's guest
  // requests, for the page `page`.
  void setGuest(bool guest, std::uint64_t page = 0) {
    guest_ = guest;
    guestPage_ = page;
  }
  bool cacheEnabled() const { return cacheEnabled_; }
  void setCacheEnabled(bool enabled) { cacheEnabled_ = enabled; }
  const std::shared_ptr<DVACachedFile>& tracker() const { return tracker_; }

  std::optional<DVAError> cachedFileShouldRedirectToURL(DVACachedFile& file, const std::string& url) override;
  void cachedFileDownloadDidEnd(DVACachedFile& file) override;
  void cachedFileDownloadDidFail(DVACachedFile& file, const std::optional<DVAError>& error) override;

private:
  void dropTracker();

  network::HttpClient* client_;
  std::shared_ptr<DVACachedFile> tracker_;
  std::weak_ptr<DVAClickTrackerDelegate> delegate_;
  bool hasTracked_ = false;
  bool cacheEnabled_ = true;
  bool guest_ = false;
  std::uint64_t guestPage_ = 0;
};

}  // namespace brimvale::ads
