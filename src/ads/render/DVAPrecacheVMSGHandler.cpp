#include "ads/render/DVAPrecacheVMSGHandler.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"
#include "foundation/Random.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

// The file name a reply suggests: its Content-Disposition "filename", else the URL's last path
// part, else its host.
std::string suggestedFilename(const network::HttpResponse& response, const std::string& url) {
  if (auto disposition = response.header("Content-Disposition")) {
    std::string lower = foundation::text::toLower(*disposition);
    auto at = lower.find("filename=");
    if (at != std::string::npos) {
      std::string rest = disposition->substr(at + 9);
      std::string name;
      if (!rest.empty() && rest.front() == '"') {
        auto end = rest.find('"', 1);
        name = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      } else {
        name = foundation::text::trimWhitespace(rest.substr(0, rest.find(';')));
      }
      if (!name.empty()) return name;
    }
  }
  auto parsed = foundation::Url::parse(response.url.empty() ? url : response.url);
  if (!parsed) return {};
  std::string path = parsed->decodedPath().value_or(parsed->path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() ? parsed->host : last;
}

bool writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where downloads are written: one queue for all of them, never destroyed (a download's last
// blocks may run after its handler is gone).
dispatch::SerialQueue& writingQueue() {
  static auto* queue = new dispatch::SerialQueue("com.deviri.daraz.precache");
  return *queue;
}

// What the reply says of the file to make, taken with its first piece.
struct Head {
  std::string name;
  std::int64_t expected = -1;
};

Head headOf(const network::HttpResponse& reply, const std::string& url) {
  Head head;
  head.name = DVAPrecacheVMSGHandler::safeFileName(suggestedFilename(reply, url));
  auto length = reply.header("Content-Length");
  head.expected = length ? foundation::text::integerValue(*length) : -1;
  return head;
}

}  // namespace

// Shared by the handler (main thread), the network thread (the body's pieces) and the writing
// queue (the file); the handler lets go of it at clean-up, the queue's blocks may hold it after.
struct DVAPrecacheVMSGHandler::Download {
  // Fixed before the request starts.
  std::uint64_t number = 0;
  std::filesystem::path base;  // where its folder goes; empty: nowhere
  std::string sourceURL;
  std::weak_ptr<DVAPrecacheVMSGHandler*> handler;
  // Any thread.
  std::atomic<bool> cancelled{false};
  std::atomic<std::int64_t> written{0};
  // The network thread only.
  bool sawReply = false;
  // The writing queue only.
  bool opened = false;  // a file was tried for
  bool failed = false;  // none could be made or written: the rest is dropped
  int fd = -1;
  std::filesystem::path file;
  std::int64_t expected = -1;
  std::int64_t reported = 0;

  // Writing queue: tells the handler, on the main thread.
  void report(const std::string& event, std::int64_t bytes, bool announcesFile = false, bool dropsFile = false) {
    std::optional<std::filesystem::path> madeFile;
    if (announcesFile) madeFile = file;
    dispatch::main().async([handler = handler, number = number, event, bytes, expected = expected, madeFile, dropsFile] {
      auto self = handler.lock();
      if (self && *self) (*self)->downloadDidReport(number, event, bytes, expected, madeFile, dropsFile);
    });
  }

  // Writing queue: a fresh folder of our own in the private temporary folder, and a new file in
  // it: neither is ever an existing entry or a link someone placed there.
  void open(const Head& head) {
    opened = true;
    expected = head.expected;
    std::error_code ignored;
    const std::filesystem::path directory = base.empty() ? base : base / foundation::randomUUID();
    if (!directory.empty() && ::mkdir(directory.c_str(), 0700) == 0) {
      file = directory / head.name;
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) std::filesystem::remove(directory, ignored);
    }
    if (fd < 0) {
      failed = true;
      file.clear();
      // Nothing can be stored, so there is nothing complete to announce.
      report("precacheCanceled", 0, false, true);
      return;
    }
    report("precacheProgress", 0, true);
  }

  // Writing queue: the file closed and deleted with its folder (errors ignored).
  void removeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (file.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::filesystem::remove(file.parent_path(), ignored);  // our own folder, empty now
    file.clear();
  }

  // Writing queue: the piece appended, progress told every kProgressStepBytes.
  void write(std::string_view piece) {
    if (failed) return;
    if (!writeAll(fd, piece)) {
      failed = true;
      removeFile();
      report("precacheCanceled", 0, false, true);
      return;
    }
    const std::int64_t now = written += static_cast<std::int64_t>(piece.size());
    if (now - reported >= kProgressStepBytes) {
      reported = now;
      report("precacheProgress", now);
    }
  }

  // Writing queue, after every piece: the request's end.
  void finish(const network::HttpResponse& response) {
    if (cancelled) return;  // the abort told the creative
    if (response.error) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      report("precacheCanceled", written);
      return;
    }
    if (!opened) open(headOf(response, sourceURL));  // an empty body
    if (failed) return;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!closed) {
      failed = true;
      removeFile();
      report("precacheCanceled", 0, false, true);
      return;
    }
    if (written != reported) report("precacheProgress", written);
    report("precacheComplete", written);
  }
};

DVAPrecacheVMSGHandler::DVAPrecacheVMSGHandler(std::function<std::filesystem::path()> temporaryDirectory,
                                               network::HttpClient& client)
    : temporaryDirectory_(std::move(temporaryDirectory)),
      client_(client),
      self_(std::make_shared<DVAPrecacheVMSGHandler*>(this)) {
  if (!temporaryDirectory_) {
    temporaryDirectory_ = [] { return DVADevice::sharedInstance().temporaryPathWithCreation(true); };
  }
}

DVAPrecacheVMSGHandler::~DVAPrecacheVMSGHandler() {
  *self_ = nullptr;
  cleanup();
}

const DVAVMSGHandler::ActionTable* DVAPrecacheVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVAPrecacheVMSGHandler>({
      {"precache", &DVAPrecacheVMSGHandler::adViewDidReceivePrecacheNotification},
  });
  return &table;
}

std::string DVAPrecacheVMSGHandler::safeFileName(const std::string& suggested) {
  std::string name = suggested;
  auto separator = name.find_last_of("/\\");
  if (separator != std::string::npos) name = name.substr(separator + 1);
  std::string kept;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) kept.push_back(static_cast<char>(c));
  }
  if (kept.empty() || kept == "." || kept == "..") return "unknown";
  // Leave room for the folder in the longest name a Linux file system takes.
  if (kept.size() > 200) kept.resize(200);
  return kept;
}

void DVAPrecacheVMSGHandler::adViewDidReceivePrecacheNotification(DVAAdView* adView, const Parameters& parameters) {
  if (!adView_ && adView) {
    adView_ = adView;
    adViewAlive_ = adView->lifetime();
  }
  auto src = parameters.find("src");
  if (src != parameters.end() && foundation::Url::parse(src->second)) sourceURL_ = src->second;
  if (parameters.contains("abort")) {
    std::int64_t bytes = cleanup();
    sendEvent("precacheCanceled", bytes);
  } else if (src != parameters.end()) {
    preload();
  }
}

void DVAPrecacheVMSGHandler::preload() {
  if (!sourceURL_ || hasStartedPreloading_) return;
  // One download for each ad the view loads: a creative may not fetch again and again.
  const bool viewAlive = adView_ && !adViewAlive_.expired();
  const std::uint64_t ad = viewAlive ? adView_->loadsBegun() : 0;
  if (precachedAd_ == ad) {
    refuseOnce("again", "Refused a second precache of one ad (" + DVAEscapedForConsole(sourceURL_->substr(0, 256)) +
                            "): an ad may precache one resource.");
    return;
  }
  auto request = dva_requestForURL(sourceURL_, std::nullopt, std::nullopt, std::nullopt);
  if (!request) return;
  precachedAd_ = ad;
  // The core page's rule: a public address, or the ad host itself; here for an address written
  // out, and again for every connection (the address a name resolves to, on every redirect).
  const std::string adHost = DVAAdServerBaseURL();
  if (auto refusal = DVACoreFetchURLRefusal(request->url, adHost)) {
    refuseOnce("address", "Refused the ad's precache of " + DVAEscapedForConsole(request->url.substr(0, 256)) + ": " +
                              *refusal + ".");
    sendEvent("precacheCanceled", 0);
    return;
  }
  network::HttpRequest http;
  http.method = request->method;
  http.url = request->url;
  for (const auto& [name, value] : request->headers) http.headers.push_back({name, value});
  http.maxBodyBytes = kMaxDownloadBytes;
  http.guest = true;                                             // a page's request: it leaves the app's own their connections
  http.guestPage = viewAlive ? adView_->webView().pageID() : 0;  // and other pages their turns
  http.allowRedirect = [](const std::string& url) {
    auto parsed = foundation::Url::parse(url);
    return parsed && parsed->isHttp();
  };
  http.allowConnection = [adHost, handler = std::weak_ptr<DVAPrecacheVMSGHandler*>(self_)](
                             const std::string& hop, const network::IpAddress& address, std::uint16_t port) {
    auto refusal = DVACoreFetchConnectionRefusal(hop, address, port, adHost);
    if (refusal) {
      dispatch::main().async([handler, line = "Refused the ad's precache of " + DVAEscapedForConsole(hop.substr(0, 256)) +
                                              ": " + *refusal + "."] {
        auto self = handler.lock();
        if (self && *self) (*self)->refuseOnce("address", line);
      });
    }
    return !refusal;
  };
  static std::uint64_t downloads = 0;
  auto download = std::make_shared<Download>();
  download->number = ++downloads;
  download->base = temporaryDirectory_();
  download->sourceURL = *sourceURL_;
  download->handler = self_;
  // Each piece goes to the writing queue as it arrives; the end is told there too, after them.
  http.bodySink = [download](const network::HttpResponse& reply, std::string_view piece) {
    if (download->cancelled) return false;
    std::optional<Head> head;
    if (!download->sawReply) head = headOf(reply, download->sourceURL);
    download->sawReply = true;
    writingQueue().async([download, head = std::move(head), bytes = std::string(piece)] {
      if (download->cancelled) return;
      if (head) download->open(*head);
      download->write(bytes);
    });
    return true;
  };
  hasStartedPreloading_ = true;
  expectedDataLength_ = -1;
  download_ = download;
  task_ = client_.start(
      std::move(http), [download](network::HttpResponse response) { download->finish(response); }, writingQueue());
}

void DVAPrecacheVMSGHandler::downloadDidReport(std::uint64_t download, const std::string& event, std::int64_t bytes,
                                               std::int64_t expected,
                                               const std::optional<std::filesystem::path>& file, bool dropsFile) {
  if (!download_ || download_->number != download) return;  // an aborted download
  expectedDataLength_ = expected;
  if (file) cachedURL_ = file;
  if (dropsFile) cachedURL_.reset();
  if (event != "precacheProgress") task_ = {};
  sendEvent(event, bytes);
}

std::int64_t DVAPrecacheVMSGHandler::cleanup() {
  task_.cancel();
  task_ = {};
  std::int64_t noted = 0;
  if (download_) {
    download_->cancelled = true;
    noted = download_->written;
    // After whatever the queue still does for it (a file it makes meanwhile goes too).
    writingQueue().async([download = download_] { download->removeFile(); });
    download_.reset();
  }
  if (cachedURL_) {
    // At once too: the creative is told it is gone.
    std::error_code ignored;
    std::filesystem::remove(*cachedURL_, ignored);
    std::filesystem::remove(cachedURL_->parent_path(), ignored);
  }
  cachedURL_.reset();
  hasStartedPreloading_ = false;
  return noted;
}

void DVAPrecacheVMSGHandler::sendEvent(const std::string& event, std::int64_t bytesLoaded) {
  if (!adView_ || adViewAlive_.expired()) return;
  foundation::Dictionary info;
  info["bytesLoaded"] = bytesLoaded;
  info["totalBytes"] = expectedDataLength_;
  info["event"] = event;
  info["src"] = sourceURL_.value_or("");
  // Where the file is stays the app's: the path names the player.
  info["cachedSrc"] = std::string();
  adView_->postJSNotification("onPrecacheEvent", info);
}

void DVAPrecacheVMSGHandler::refuseOnce(const std::string& kind, const std::string& line) {
  const std::uint64_t ad = adView_ && !adViewAlive_.expired() ? adView_->loadsBegun() : 0;
  if (refusalsAd_ != ad) {
    refusalsAd_ = ad;
    refusalsLogged_.clear();
  }
  if (std::find(refusalsLogged_.begin(), refusalsLogged_.end(), kind) != refusalsLogged_.end()) return;
  refusalsLogged_.push_back(kind);
  DVALogger::sharedInstance().logPublicMessage(line);
}

}  // namespace brimvale::ads
