#include "ads/render/DVAPrecacheVMSGHandler.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/render/DVAAdView.h"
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

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string fileURLString(const std::filesystem::path& path) {
  return "file://" + foundation::percentEncode(path.string(), "/");
}

}  // namespace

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
  auto request = dva_requestForURL(sourceURL_, std::nullopt, std::nullopt, std::nullopt);
  if (!request) return;
  network::HttpRequest http;
  http.method = request->method;
  http.url = request->url;
  for (const auto& [name, value] : request->headers) http.headers.push_back({name, value});
  http.maxBodyBytes = kMaxDownloadBytes;
  http.allowRedirect = [](const std::string& url) {
    auto parsed = foundation::Url::parse(url);
    return parsed && parsed->isHttp();
  };
  std::weak_ptr<DVAPrecacheVMSGHandler*> alive = self_;
  hasStartedPreloading_ = true;
  bytesWritten_ = 0;
  task_ = client_.start(std::move(http), [alive](network::HttpResponse response) {
    auto self = alive.lock();
    if (self && *self) (*self)->received(std::move(response));
  });
}

void DVAPrecacheVMSGHandler::received(network::HttpResponse response) {
  // An aborted download already told the creative.
  if (response.error && response.error->code == network::HttpError::Code::Cancelled) return;
  task_ = {};
  if (response.error) {
    sendEvent("precacheCanceled", bytesWritten_);
    return;
  }
  std::error_code error;
  // A fresh folder of our own in the private temporary folder, and a new file in it: neither is
  // ever an existing entry or a link someone placed there.
  const std::filesystem::path base = temporaryDirectory_();
  const std::filesystem::path directory = base.empty() ? base : base / foundation::randomUUID();
  const std::filesystem::path file =
      directory / safeFileName(suggestedFilename(response, sourceURL_.value_or("")));
  int fd = -1;
  if (!directory.empty() && ::mkdir(directory.c_str(), 0700) == 0)
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (!directory.empty()) std::filesystem::remove(directory, error);
    // Nothing was stored, so there is nothing complete to announce.
    cachedURL_.reset();
    sendEvent("precacheCanceled", 0);
    return;
  }
  cachedURL_ = file;
  auto length = response.header("Content-Length");
  expectedDataLength_ = length ? foundation::text::integerValue(*length) : -1;
  sendEvent("precacheProgress", 0);
  bool written = writeAll(fd, response.body);
  if (::close(fd) != 0) written = false;
  if (!written) {
    std::filesystem::remove(file, error);
    cachedURL_.reset();
    sendEvent("precacheCanceled", 0);
    return;
  }
  bytesWritten_ = static_cast<std::int64_t>(response.body.size());
  sendEvent("precacheProgress", bytesWritten_);
  sendEvent("precacheComplete", bytesWritten_);
}

std::int64_t DVAPrecacheVMSGHandler::cleanup() {
  task_.cancel();
  task_ = {};
  std::int64_t noted = bytesWritten_;
  if (cachedURL_) {
    std::error_code ignored;
    std::filesystem::remove(*cachedURL_, ignored);
    std::filesystem::remove(cachedURL_->parent_path(), ignored);  // our own folder, empty now
  }
  hasStartedPreloading_ = false;
  bytesWritten_ = 0;
  return noted;
}

void DVAPrecacheVMSGHandler::sendEvent(const std::string& event, std::int64_t bytesLoaded) {
  if (!adView_ || adViewAlive_.expired()) return;
  foundation::Dictionary info;
  info["bytesLoaded"] = bytesLoaded;
  info["totalBytes"] = expectedDataLength_;
  info["event"] = event;
  info["src"] = sourceURL_.value_or("");
  info["cachedSrc"] = cachedURL_ ? fileURLString(*cachedURL_) : std::string();
  adView_->postJSNotification("onPrecacheEvent", info);
}

}  // namespace brimvale::ads
