#include "analytics/envelope/BeaconUtility.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analytics/device/SystemSources.h"
#include "analytics/log/BKLog.h"
#include "crypto/Crypto.h"
#include "foundation/Bundle.h"
#include "foundation/Paths.h"

namespace brimvale::analytics {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creation time in seconds since 1970: the birth time when known, else the last status change.
double creationTime(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) return static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
    return static_cast<double>(sx.stx_ctime.tv_sec) + sx.stx_ctime.tv_nsec / 1e9;
  }
  return 0;
}

}  // namespace

fs::path BeaconUtility::cacheDirectory() {
  return foundation::paths::cache() / foundation::Bundle::main().identifier();
}

fs::path BeaconUtility::beaconDirectory() {
  fs::path dir = cacheDirectory() / ".beacon";
  makeAbsDir(dir);
  return dir;
}

fs::path BeaconUtility::cacheFilePath() {
  return cacheDirectory() / ("." + foundation::Bundle::main().identifier() + "_beaconCache.plist");
}
fs::path BeaconUtility::bgCacheFilePath() {
  return cacheDirectory() / ("." + foundation::Bundle::main().identifier() + "_beaconbgCache.plist");
}
fs::path BeaconUtility::envelopeFilePath() {
  return cacheDirectory() / ("." + foundation::Bundle::main().identifier() + "_beacon_envelope.log");
}
fs::path BeaconUtility::exchangeIdentityPath() { return beaconDirectory() / "exchangeIdentity.json"; }

fs::path BeaconUtility::generateEnvelopeFileNameWithTS(const std::string& ts) {
  return beaconDirectory() / (ts + kEnvelopeSuffix);
}

std::vector<std::string> BeaconUtility::itemsInAbsDir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    out.push_back(it->path().string());
  }
  return out;
}

std::vector<std::string> BeaconUtility::envelopeFiles() {
  std::vector<std::string> out;
  const std::string suffix = kEnvelopeSuffix;
  for (auto& path : itemsInAbsDir(beaconDirectory())) {
    const std::string name = fs::path(path).filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(std::move(path));
  }
  return out;
}

void BeaconUtility::sortFileWithCreatedTime(std::vector<std::string>& paths) {
  const double now = nowSeconds();
  struct Item {
    long long age;
    unsigned long long millis, sequence;  // "<millis>[.<sequence>]_envelope.log"
    std::string name;
    std::string path;
  };
  std::vector<Item> items;
  for (auto& p : paths) {
    Item item{static_cast<long long>(now - creationTime(p)), 0, 0, fs::path(p).filename().string(), p};
    const char* s = item.name.c_str();
    char* end = nullptr;
    item.millis = std::strtoull(s, &end, 10);
    if (end && *end == '.') item.sequence = std::strtoull(end + 1, nullptr, 10);
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.age != b.age) return a.age > b.age;
    // Same second: by the time in the name, then by the sequence of one millisecond.
    if (a.millis != b.millis) return a.millis < b.millis;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.name < b.name;
  });
  for (std::size_t i = 0; i < items.size(); ++i) paths[i] = std::move(items[i].path);
}

bool BeaconUtility::isExistAtPath(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool BeaconUtility::makeAbsDir(const fs::path& dir) { return foundation::paths::ensureDirectory(dir); }

void BeaconUtility::removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool BeaconUtility::saveDataInPath(const Bytes& data, const fs::path& path) {
  if (isExistAtPath(path)) return false;
  // Written in full under a hidden temporary name, flushed, then linked to its name: link()
  // refuses an existing name, so a file is never replaced and never seen half written.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = path.parent_path() /
                        ("." + path.filename().string() + "." + std::to_string(getpid()) + "." + std::to_string(counter++));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  if (ok) {
    int dirfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
      ::fsync(dirfd);
      ::close(dirfd);
    }
  }
  return ok;
}

std::optional<fs::path> BeaconUtility::saveEnvelope(const Bytes& data, std::int64_t millis, const std::string& holder) {
  const std::string stamp = std::to_string(millis);
  for (int n = 0; n < 1000; ++n) {
    auto path = generateEnvelopeFileNameWithTS(n == 0 ? stamp : stamp + "." + std::to_string(n));
    if (!holder.empty()) {
      if (isExistAtPath(path)) continue;
      path += "." + holder + ".held";
    }
    if (saveDataInPath(data, path)) return path;
    if (!isExistAtPath(path)) return std::nullopt;  // a write failure, not a taken name
  }
  return std::nullopt;
}

bool BeaconUtility::releaseEnvelope(const fs::path& held) {
  const std::string name = held.filename().string();
  const std::string suffix = kEnvelopeSuffix;
  const auto end = name.find(suffix);
  if (end == std::string::npos || !name.ends_with(".held")) return false;
  auto& layer = FileLayer::current();
  auto unlinkHeld = [&] {
    const int e = layer.unlink(held.c_str());
    return e == 0 || e == ENOENT;
  };
  struct stat st {};
  if (::lstat(held.c_str(), &st) != 0) return errno == ENOENT;  // a missing held file counts as released
  // Linked under its listed name already (a release cut short between its link and its unlink):
  // only the held name goes.
  if (st.st_nlink > 1) return unlinkHeld();
  const std::string base = name.substr(0, end);
  const std::string millis = base.substr(0, base.find('.'));
  for (int n = 0; n < 1000; ++n) {
    const std::string stamp = n == 0 ? base : millis + "." + std::to_string(n);
    const fs::path path = held.parent_path() / (stamp + suffix);
    // One step: the held name becomes the listed one, never over another envelope.
    const int e = layer.renameNoReplace(held.c_str(), path.c_str());
    if (e == 0) return true;
    if (e == EEXIST) continue;
    if (e != EINVAL && e != ENOSYS) return false;
    // A file system without that rename: link, then unlink (the check above finishes a release
    // cut short between the two, or whose unlink failed).
    if (::link(held.c_str(), path.c_str()) == 0) return unlinkHeld();
    if (errno != EEXIST) return false;
  }
  return false;
}

bool BeaconUtility::claimEnvelope(const fs::path& path, FileLock& claim) {
  int error = 0;
  switch (claim.take(path, false, &error)) {
    case FileLock::Result::Busy:     // another sender holds it
    case FileLock::Result::Missing:  // posted and deleted between our listing and now
      return false;
    case FileLock::Result::Failed: {
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        bklog::always("BKLOG: could not lock the envelope " + path.string() + ": " + std::strerror(error) +
                      "; envelopes are sent without a lock");
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && st.st_nlink == 1;
    }
    case FileLock::Result::Taken: break;
  }
  // It still has a held name too (a release cut short between its link and its unlink): posted
  // now, the held name would be released and posted again, so it waits until that release is
  // finished.
  struct stat st {};
  if (::fstat(claim.fd(), &st) != 0 || st.st_nlink != 1) {
    claim.release();
    return false;
  }
  return true;
}

std::vector<std::string> BeaconUtility::envelopeHolders() {
  std::vector<std::string> holders;
  const std::string listed = std::string(kEnvelopeSuffix) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(beaconDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto from = name.find(listed);
    if (from == std::string::npos || !name.ends_with(".held")) continue;
    const auto begin = from + listed.size();
    if (name.size() > begin + 5) holders.push_back(name.substr(begin, name.size() - begin - 5));
  }
  return holders;
}

void BeaconUtility::discardHeldEnvelopes(const std::string& holder) {
  if (holder.empty()) return;
  const std::string suffix = "." + holder + ".held";
  std::error_code ec;
  for (fs::directory_iterator it(beaconDirectory(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(suffix)) removeFile(it->path());
}

double BeaconUtility::durationNowWith1970TimeInterval(double seconds) { return nowSeconds() - seconds; }

const BeaconUtility::Bytes& BeaconUtility::initialisationVector() {
  static const Bytes iv = {0x42, 0x65, 0x61, 0x63, 0x6F, 0x6E, 0x45, 0x6E,
                           0x76, 0x65, 0x6C, 0x6F, 0x70, 0x65, 0x49, 0x56};  // "BeaconEnvelopeIV"
  return iv;
}

std::optional<BeaconUtility::Bytes> BeaconUtility::AES128EncryptData(const Bytes& data, const Bytes& key) {
  return crypto::aes128Encrypt(data, key, initialisationVector());
}

std::optional<BeaconUtility::Bytes> BeaconUtility::AES128DecryptData(const Bytes& data, const Bytes& key) {
  return crypto::aes128Decrypt(data, key, initialisationVector());
}

}  // namespace brimvale::analytics
