/*
 * Downloads a URL into a file in the cache folder, or merely pings it, and tells a delegate how it
 * ended; a click tracker uses such a ping to find where a click leads. A fetch runs from
 * beginFetchWithCacheBuster through startRequest to didReceive, which goes round again through
 * followRedirect or ends in save, a success or a failure. fetching_ and generation_ decide whether
 * an arriving response still counts. The file has stopped fetching by the time it reports an end,
 * so the delegate may begin another fetch from that call.
 */
#include "ads/core/DVACachedFile.h"

#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ads/core/DVADevice.h"
#include "crypto/Crypto.h"
#include "foundation/Paths.h"
#include "foundation/Url.h"
#include "util/Date.h"
#include "util/DateFormatter.h"

namespace brimvale::ads {
namespace {

// The public ad error domain, with which a tracker stops a download it has already reported.
constexpr const char* kDVAPublicErrorDomain = "com.deviri.ads";
// 11323 days of 86400 seconds: 31 years with 8 leap days.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// The fixed locale keeps day and month names English whatever the user's language. The pattern has
// no zone, so callers add or cut off "GMT" themselves.
std::shared_ptr<util::DateFormatter> httpDateFormatter() {
  return util::cachedDateFormatter("EEE, dd MMM yyyy HH:mm:ss", "GMT", "en_US_POSIX");
}

std::string trimmed(const std::string& text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  // The backward search stops at `begin`, so text of blanks alone gives an empty string.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), blank).base();
  return std::string(begin, end);
}

// A stable name across launches: the first 8 bytes of the SHA-1 of the URL, as "%lx" writes them.
std::string fileNameForURL(const std::string& url) {
  auto digest = crypto::sha1(url);
  std::uint64_t value = 0;
  // The first byte ends up highest. Leading zeros are not written, so a name can be shorter than
  // 16 digits. Changing this scheme would leave files already cached unfound.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

// The folder name for a host: "@local" without one; nothing for a name that would leave the
// cache folder; other characters that are unsafe in a path are percent-escaped.
std::optional<std::string> folderNameForHost(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->host.empty()) return std::string("@local");
  if (parsed->host == "." || parsed->host == "..") return std::nullopt;
  return foundation::percentEncode(parsed->host);
}

DVAHeaders headerMap(const std::vector<network::HttpHeader>& headers) {
  DVAHeaders map;
  // When a header name repeats, the last value wins.
  for (const auto& h : headers) map[h.name] = h.value;
  return map;
}

DVAError networkError(const network::HttpError& error) {
  return dva_errorWithDomain(kDVANetworkErrorDomain, static_cast<long>(error.code), error.message);
}

// An absolute reference stays as written (an application's scheme keeps its case).
std::optional<std::string> resolveURL(const std::string& base, const std::string& reference) {
  if (foundation::Url::parse(reference)) return reference;
  GError* error = nullptr;
  gchar* resolved = g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!resolved) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string out = resolved;
  g_free(resolved);
  return out;
}

}  // namespace

std::string DVAHTTPDateStringFromDate(foundation::Date date) {
  auto micros = std::chrono::duration_cast<util::Date::Duration>(date.time_since_epoch());
  return httpDateFormatter()->stringFromDate(util::Date(util::Date::TimePoint(micros)));
}

std::optional<foundation::Date> DVADateFromHTTPDateString(const std::string& text) {
  auto parsed = httpDateFormatter()->dateFromString(trimmed(text));
  if (!parsed) return std::nullopt;
  return foundation::Date(std::chrono::duration_cast<foundation::Date::duration>(
      parsed->timePoint().time_since_epoch()));
}

// ---- DVACachedFile ----

std::shared_ptr<DVACachedFile> DVACachedFile::initWithURL(std::string sourceURL, network::HttpClient& client) {
  return std::make_shared<DVACachedFile>(std::move(sourceURL), client);
}

// Members are initialised in declaration order, so sourceURL_ must be declared before
// HTTPDestinationURL_, or the move would empty the argument before it is copied.
DVACachedFile::DVACachedFile(std::string sourceURL, network::HttpClient& client)
    : client_(&client), sourceURL_(sourceURL), HTTPDestinationURL_(std::move(sourceURL)) {}

DVACachedFile::~DVACachedFile() { task_.cancel(); }

// Worked out once, and a refusal is remembered too. The path depends on the source URL alone, so
// redirects and the cache buster do not change it.
std::optional<std::filesystem::path> DVACachedFile::filePath() {
  if (!pathWorkedOut_) {
    pathWorkedOut_ = true;
    if (auto folder = folderNameForHost(sourceURL_))
      filePath_ = foundation::paths::cache() / *folder / fileNameForURL(sourceURL_);
  }
  return filePath_;
}

bool DVACachedFile::fileExists() {
  auto path = filePath();
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

std::optional<std::string> DVACachedFile::contentAsString() {
  auto path = filePath();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  // Content that is not valid UTF-8, or that holds a NUL byte, gives nothing; an empty file gives
  // an empty string.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

// save() stamps the file with the server's Last-Modified date when it can read one, so this
// usually hands the server its own date back.
std::optional<std::string> DVACachedFile::fileModificationRFC1123DateString() {
  auto path = filePath();
  struct stat info {};
  if (!path || ::stat(path->c_str(), &info) != 0) return std::nullopt;
  auto date = foundation::Date(std::chrono::seconds(info.st_mtim.tv_sec));
  // Servers read If-Modified-Since only in the full HTTP-date form, with its zone.
  return DVAHTTPDateStringFromDate(date) + " GMT";
}

// Does nothing while a fetch is running. A ping needs no path and is never conditional, as it has
// no file to compare with.
void DVACachedFile::beginFetchWithCacheBuster(bool cacheBuster) {
  if (fetching_) return;
  std::string url = sourceURL_;
  if (cacheBuster) {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char seconds[32];
    // Whole seconds since 2001, so two fetches within the same second can send the same value.
    std::snprintf(seconds, sizeof seconds, "%.0f", now - kSecondsFrom1970To2001);
    if (auto busted = dva_URLByAppendingQueryParameters(url, {{"unique", seconds}})) url = *busted;
    cachePolicy_ = 1;
  }
  if (!ping_ && !filePath()) {
    auto keep = shared_from_this();  // the delegate may let this file go
    fail(dva_errorWithCode(3, "No cache file can be named for " + sourceURL_));
    return;
  }
  ifModifiedSince_ = ping_ ? std::nullopt : fileModificationRFC1123DateString();
  redirects_ = 0;
  // Set before the request starts, because the response handler drops whatever arrives while this
  // is false.
  fetching_ = true;
  startRequest(url);
}

void DVACachedFile::startRequest(const std::string& url) {
  network::HttpRequest request;
  request.url = url;
  request.userAgent = DVADevice::sharedInstance().userAgentString();
  if (ifModifiedSince_) request.headers.push_back({"If-Modified-Since", *ifModifiedSince_});
  request.maxBodyBytes = ping_ ? kDVAPingMaxBodyBytes : kDVACachedFileMaxBodyBytes;
  request.truncateBody = ping_;
  request.guest = guest_;
  request.guestPage = guestPage_;
  // No allowRedirect: each 3xx comes back here, so the delegate decides on every hop.
  std::weak_ptr<DVACachedFile> weak = weak_from_this();
  // Each request takes a new number and cleanUp() takes another. If request 5 is cancelled the
  // counter moves to 6, and a late response carrying 5 is ignored.
  std::uint64_t generation = ++generation_;
  task_ = client_->start(std::move(request), [weak, generation](network::HttpResponse response) {
    // The weak pointer lets the file go during a request; once locked, it keeps the file alive
    // through the delegate calls made below.
    auto self = weak.lock();
    if (self && self->fetching_ && self->generation_ == generation) self->didReceive(std::move(response));
  });
}

void DVACachedFile::didReceive(network::HttpResponse response) {
  if (response.error) {
    auto error = networkError(*response.error);
    cleanUp();
    fail(error);
    return;
  }
  long status = response.status;
  // 304 is no redirect: it says the cached file is still current. Another 3xx without a Location
  // header falls through and fails as an HTTP status error.
  if (status >= 300 && status < 400 && status != 304) {
    if (auto location = response.header("Location")) {
      followRedirect(response, *location);
      return;
    }
  }
  HTTPStatusCode_ = status;
  HTTPHeaders_ = headerMap(response.headers);
  // A 304 leaves the file on disk as it is, and a ping is done at 200 with its body unused.
  if (status == 304 || (status == 200 && ping_)) {
    cleanUp();
    if (auto d = delegate()) d->cachedFileDownloadDidEnd(*this);
    return;
  }
  if (status != 200) {
    cleanUp();
    fail(dva_errorWithDomain(kDVAHTTPStatusErrorDomain, status, "HTTP status " + std::to_string(status)));
    return;
  }
  std::string modified = response.header("Last-Modified").value_or("");
  // "Mon, 01 Jan 2001 00:00:00 GMT" loses its last three letters to fit the formatter's pattern;
  // the space left over is trimmed when the date is parsed.
  if (auto gmt = modified.find("GMT"); gmt != std::string::npos) modified.resize(gmt);
  receivedModificationDate_ = modified;
  save(response.body);
}

void DVACachedFile::followRedirect(const network::HttpResponse& response, const std::string& location) {
  auto base = response.url.empty() ? HTTPDestinationURL_ : response.url;
  auto next = resolveURL(base, location);
  if (!next) {
    cleanUp();
    fail(networkError({network::HttpError::Code::BadUrl, "bad redirect location: " + location}));
    return;
  }
  // Recorded before the delegate is asked, since the click tracker reports this URL when it
  // refuses the hop.
  HTTPDestinationURL_ = *next;
  HTTPHeaders_ = headerMap(response.headers);
  if (auto d = delegate()) {
    auto refusal = d->cachedFileShouldRedirectToURL(*this, *next);
    if (refusal) {
      cleanUp();
      fail(refusal);
      return;
    }
  }
  if (!fetching_) return;  // the delegate stopped the download
  // Exactly kMaxRedirects hops are followed; the next one fails.
  if (++redirects_ > network::kMaxRedirects) {
    cleanUp();
    fail(networkError({network::HttpError::Code::RedirectRefused, "too many redirects"}));
    return;
  }
  startRequest(*next);
}

void DVACachedFile::save(const std::string& body) {
  auto path = filePath();  // known to exist: the fetch did not start without it
  std::string why;
  if (!path || !foundation::paths::writeFileAtomically(*path, body, &why)) {
    cleanUp();
    fail(dva_errorWithCode(2, "Could not write the cached file: " + why));
    return;
  }
  // The date goes on before the delegate hears of the file, so it sees the file complete.
  if (!receivedModificationDate_.empty()) {
    // Must happen before cleanUp(), which clears the date. A date that cannot be parsed leaves the
    // time of writing on the file.
    if (auto date = DVADateFromHTTPDateString(receivedModificationDate_)) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
      // The first entry leaves the access time alone; the second sets the modification time.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
      ::utimensat(AT_FDCWD, path->c_str(), times, 0);
    }
  }
  cleanUp();
  if (auto d = delegate()) d->cachedFileDownloadDidEnd(*this);
}

// Tells the delegate nothing. Status, headers and destination URL are kept, so the delegate can
// still read them afterwards.
void DVACachedFile::cleanUp() {
  task_.cancel();
  task_ = {};
  ++generation_;
  fetching_ = false;
  receivedModificationDate_.clear();
}

void DVACachedFile::fail(const std::optional<DVAError>& error) {
  if (auto d = delegate()) d->cachedFileDownloadDidFail(*this, error);
}

void DVACachedFile::cancel() { cleanUp(); }

void DVACachedFile::invalidate() {
  cleanUp();
  // A ping shares its path with an ordinary download of the same URL, so going on would delete a
  // file the ping never wrote.
  if (ping_) return;
  if (auto path = filePath()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    // Fails, as it should, while the host's folder holds other files.
    ::rmdir(path->parent_path().c_str());
  }
}

void DVACachedFile::removeEmptyHostFolders(const std::filesystem::path& cacheFolder) {
  std::error_code ec;
  // The error_code forms end the loop instead of throwing, for instance when the cache folder does
  // not exist.
  for (auto it = std::filesystem::directory_iterator(cacheFolder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // is_directory follows links, so links to folders need their own test.
    if (name.empty() || name.front() == '.' || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    ::rmdir(it->path().c_str());  // only an empty folder goes
  }
}

std::string DVACachedFile::description() {
  char head[64];
  std::snprintf(head, sizeof head, "<DVACachedFile: %p> HTTP code: %ld", static_cast<const void*>(this),
                HTTPStatusCode_);
  auto path = filePath();
  return std::string(head) + "\n\turl: " + sourceURL_ + "\n\tfile: " + (path ? path->string() : "(null)");
}

// ---- DVAClickTracker ----

std::shared_ptr<DVAClickTracker> DVAClickTracker::create(network::HttpClient& client) {
  // The tracker has to live in a shared_ptr: trackURL hands out weak_from_this() and the reports
  // call shared_from_this().
  return std::make_shared<DVAClickTracker>(client);
}

DVAClickTracker::~DVAClickTracker() { dropTracker(); }

void DVAClickTracker::dropTracker() {
  if (!tracker_) return;
  auto file = std::move(tracker_);
  // Cleared first, so a file that is still held elsewhere, as in trackURL, can no longer report to
  // this tracker.
  file->setDelegate({});
  file->invalidate();
}

void DVAClickTracker::reset() {
  hasTracked_ = false;
  dropTracker();
}

// Drops any earlier click unreported; without a URL that is all it does.
void DVAClickTracker::trackURL(const std::optional<std::string>& url) {
  reset();
  if (!url) return;
  tracker_ = DVACachedFile::initWithURL(*url, *client_);
  tracker_->setDelegate(weak_from_this());
  tracker_->setPing(true);
  tracker_->setGuest(guest_, guestPage_);
  if (!cacheEnabled_) tracker_->setCachePolicy(1);
  auto file = tracker_;  // a delegate told of an early result may reset this tracker
  file->validate();
}

std::optional<DVAError> DVAClickTracker::cachedFileShouldRedirectToURL(DVACachedFile& file, const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The prefix covers https as well, so web addresses are followed.
  if (scheme.rfind("http", 0) == 0) return std::nullopt;
  // A store link or an application's own scheme: this is where the click leads.
  cachedFileDownloadDidEnd(file);
  return dva_errorWithDomain(kDVAPublicErrorDomain, 0, std::nullopt);
}

void DVAClickTracker::cachedFileDownloadDidEnd(DVACachedFile& file) {
  if (hasTracked_) return;
  // Set before the delegate is called, so whichever result comes first is the only one reported
  // until the next reset.
  hasTracked_ = true;
  auto keep = shared_from_this();  // the delegate may let the tracker go
  if (auto d = delegate()) d->trackerDidRedirect(*this, file.HTTPDestinationURL());
}

void DVAClickTracker::cachedFileDownloadDidFail(DVACachedFile&, const std::optional<DVAError>& error) {
  if (hasTracked_) return;
  hasTracked_ = true;
  auto keep = shared_from_this();
  if (auto d = delegate()) d->trackerDidFailWithError(*this, error);
}

}  // namespace brimvale::ads
