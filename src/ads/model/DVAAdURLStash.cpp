/*
 * Keeps one process-wide table from canonical ad URL to a weak view, guarded by a mutex. The
 * methods turn the URL into its key before taking the lock, so parsing holds nobody up. Entries of
 * gone views are swept on adding and on asking for emptiness; a lookup erases just the dead entry
 * it hits.
 */
#include "ads/model/DVAAdURLStash.h"

#include <map>
#include <mutex>

#include "foundation/Url.h"

namespace brimvale::ads {

namespace {

struct Stash {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<uikit::View>> views;

  // Under the lock.
  void dropGoneViews() {
    std::erase_if(views, [](const auto& entry) { return entry.second.expired(); });
  }
};

Stash& stash() {
  // Never deleted, so a call during static destruction still finds a live mutex.
  static Stash* instance = new Stash;
  return *instance;
}

// The dereference holds because only an absent URL gives an absent result.
std::string canonical(const std::string& url) { return *DVAAdURLStash::canonicalURLForURL(url); }

}  // namespace

void DVAAdURLStash::addForView(const std::string& url, const std::shared_ptr<uikit::View>& view) {
  if (!view) return;
  std::string key = canonical(url);
  std::lock_guard lock(stash().mutex);
  stash().dropGoneViews();
  stash().views[key] = view;
}

void DVAAdURLStash::remove(const std::string& url) {
  std::string key = canonical(url);
  std::lock_guard lock(stash().mutex);
  stash().views.erase(key);
}

std::shared_ptr<uikit::View> DVAAdURLStash::viewForURL(const std::string& url) {
  std::string key = canonical(url);
  std::lock_guard lock(stash().mutex);
  auto it = stash().views.find(key);
  if (it == stash().views.end()) return nullptr;
  auto view = it->second.lock();
  if (!view) stash().views.erase(it);
  return view;
}

bool DVAAdURLStash::hasStashedURLs() {
  std::lock_guard lock(stash().mutex);
  stash().dropGoneViews();
  return !stash().views.empty();
}

std::optional<std::string> DVAAdURLStash::canonicalURLForURL(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = foundation::Url::parse(*url);
  // An empty host must leave here: find() would match it at the same place forever.
  if (!parsed || parsed->port || parsed->host.empty()) return url;
  std::string text;
  const std::string& host = parsed->host;
  for (std::size_t at = 0;;) {
    auto next = url->find(host, at);
    if (next == std::string::npos) {
      text.append(*url, at);
      break;
    }
    text.append(*url, at, next - at).append(host).append(":80");
    at = next + host.size();
  }
  // With the host "ads", the ending "ads/x/#top" is "ads:80/x/#top" by now; the cut leaves
  // "ads:80/x/" and the next step "ads:80/x". In the other order the slash would stay.
  if (auto hash = text.rfind('#'); hash != std::string::npos) text.erase(hash);
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace brimvale::ads
