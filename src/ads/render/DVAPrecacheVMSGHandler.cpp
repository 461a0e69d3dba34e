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

// An ad's copy, held by its ad view: letting go stops the download and deletes its file (at once
// when complete, and on the writing queue after whatever it still does for it).
struct DVAPrecacheVMSGHandler::CopyHolder {
  explicit CopyHolder(std::shared_ptr<Download> d) : download(std::move(d)) {}
  CopyHolder(const CopyHolder&) = delete;
  CopyHolder& operator=(const CopyHolder&) = delete;
  std::shared_ptr<Download> download;
  std::filesystem::path file;  // once complete
  ~CopyHolder() {
    download->cancelled = true;
    if (!file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      std::filesystem::remove(file.parent_path(), ignored);  // our own folder, empty now
    }
    writingQueue().async([download = download] { download->removeFile(); });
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
  if (adView_ && !adViewAlive_.expired()) adView_->dropPrecachedCopies();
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
  // The copy is its ad's: without an ad view there is none to keep it for.
  if (!currentAd()) return;
  auto src = parameters.find("src");
  std::optional<std::string> url;
  if (src != parameters.end() && foundation::Url::parse(src->second)) url = src->second;
  if (parameters.contains("abort")) {
    abort(url);
  } else if (url) {
    preload(*url);
  }
}

std::optional<std::uint64_t> DVAPrecacheVMSGHandler::currentAd() {
  if (!adView_ || adViewAlive_.expired()) return std::nullopt;
  const std::uint64_t ad = adView_->adToken();
  if (ad_ != ad) {
    // A new ad: the old one's copies went with it (its view let go of them).
    cleanup();
    ad_ = ad;
    precachesOfAd_ = 0;
    bytesOfAd_ = 0;
    refusalsLogged_.clear();
    sourceURL_.reset();
    expectedDataLength_ = -1;
  }
  return ad;
}

void DVAPrecacheVMSGHandler::abort(const std::optional<std::string>& src) {
  if (!src || src == sourceURL_) {
    const std::int64_t bytes = cleanup();
    sendEvent("precacheCanceled", bytes);
    return;
  }
  // An earlier copy of this ad's.
  adView_->dropPrecachedCopy(*src);
  sendEvent("precacheCanceled", 0, -1, *src);
}

void DVAPrecacheVMSGHandler::refuse(const std::string& src, const std::string& kind, const std::string& line) {
  refuseOnce(kind, line);
  sendEvent("precacheCanceled", 0, -1, src);
}

void DVAPrecacheVMSGHandler::preload(const std::string& src) {
  const std::string shown = DVAEscapedForConsole(src.substr(0, 256));
  if (hasStartedPreloading_) {
    refuse(src, "busy",
           "Refused a precache of " + shown + ": the ad's previous precache is still under way; one at a time.");
    return;
  }
  // A creative may not fetch again and again.
  if (precachesOfAd_ >= kMostPrecachesPerAd) {
    refuse(src, "again",
           "Refused a precache of " + shown + ": an ad may precache at most " + std::to_string(kMostPrecachesPerAd) +
               " resources.");
    return;
  }
  const std::int64_t left = static_cast<std::int64_t>(kMaxDownloadBytes) - bytesOfAd_;
  if (left <= 0) {
    refuse(src, "bytes",
           "Refused a precache of " + shown + ": the ad's precaches have taken the " +
               std::to_string(kMaxDownloadBytes >> 20) + " MiB an ad may have.");
    return;
  }
  sourceURL_ = src;
  expectedDataLength_ = -1;
  cachedURL_.reset();
  auto request = dva_requestForURL(sourceURL_, std::nullopt, std::nullopt, std::nullopt);
  if (!request) return;
  ++precachesOfAd_;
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
  http.maxBodyBytes = static_cast<std::size_t>(left);  // what the ad has left
  http.guest = true;                                   // a page's request: it leaves the app's own their connections
  http.guestPage = adView_->guestPage();               // and other ads their turns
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
  download_ = download;
  // The ad view keeps it from now on: a new ad, or the view's end, stops it and deletes its file.
  auto copy = std::make_shared<CopyHolder>(download);
  copy_ = copy;
  adView_->keepPrecachedCopy(src, std::move(copy));
  task_ = client_.start(
      std::move(http), [download](network::HttpResponse response) { download->finish(response); }, writingQueue());
}

void DVAPrecacheVMSGHandler::downloadDidReport(std::uint64_t download, const std::string& event, std::int64_t bytes,
                                               std::int64_t expected,
                                               const std::optional<std::filesystem::path>& file, bool dropsFile) {
  // An aborted download, or one whose ad has gone.
  if (!download_ || download_->number != download || download_->cancelled) return;
  expectedDataLength_ = expected;
  if (file) cachedURL_ = file;
  if (dropsFile) cachedURL_.reset();
  if (event != "precacheProgress") {
    task_ = {};
    hasStartedPreloading_ = false;
    bytesOfAd_ += download_->written;
    auto copy = copy_.lock();
    if (event == "precacheComplete" && cachedURL_ && copy) {
      // Complete: the player may take it now.
      copy->file = *cachedURL_;
      adView_->keepPrecachedCopy(*sourceURL_, copy, *cachedURL_);
    } else if (copy) {
      // Nothing usable: what was written goes.
      adView_->dropPrecachedCopy(*sourceURL_);
      cachedURL_.reset();
    }
  }
  sendEvent(event, bytes);
}

std::int64_t DVAPrecacheVMSGHandler::cleanup() {
  task_.cancel();
  task_ = {};
  std::int64_t noted = 0;
  if (download_) {
    download_->cancelled = true;
    noted = download_->written;
    if (hasStartedPreloading_) bytesOfAd_ += noted;  // an aborted download took its bytes too
    download_.reset();
  }
  // Letting go of the copy deletes its file (at once when it is complete).
  if (auto copy = copy_.lock(); copy && sourceURL_ && adView_ && !adViewAlive_.expired()) {
    adView_->dropPrecachedCopy(*sourceURL_);
  }
  copy_.reset();
  cachedURL_.reset();
  hasStartedPreloading_ = false;
  return noted;
}

void DVAPrecacheVMSGHandler::sendEvent(const std::string& event, std::int64_t bytesLoaded) {
  sendEvent(event, bytesLoaded, expectedDataLength_, sourceURL_.value_or(""));
}

void DVAPrecacheVMSGHandler::sendEvent(const std::string& event, std::int64_t bytesLoaded, std::int64_t totalBytes,
                                       const std::string& src) {
  if (!adView_ || adViewAlive_.expired()) return;
  foundation::Dictionary info;
  info["bytesLoaded"] = bytesLoaded;
  info["totalBytes"] = totalBytes;
  info["event"] = event;
  info["src"] = src;
  // What the page may play: the URL it asked for, which the player takes from the ad's copy. Where
  // the copy is stays the app's.
  info["cachedSrc"] = event == "precacheComplete" ? src : std::string();
  adView_->postJSNotification("onPrecacheEvent", info);
}

void DVAPrecacheVMSGHandler::refuseOnce(const std::string& kind, const std::string& line) {
  if (std::find(refusalsLogged_.begin(), refusalsLogged_.end(), kind) != refusalsLogged_.end()) return;
  refusalsLogged_.push_back(kind);
  DVALogger::sharedInstance().logPublicMessage(line);
}

}  // namespace brimvale::ads
