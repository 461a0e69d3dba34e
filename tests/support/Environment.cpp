/*
 * Changes process-wide environment variables for the length of a scope: the constructor remembers
 * the earlier value, and the destructor writes it back or unsets the variable. The folder variant
 * builds four such scopes over one root.
 */
#include "support/Environment.h"

#include <cstdlib>

namespace brimvale::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. A variable set to an
  // empty string counts as set and comes back as such.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedXdgHome::ScopedXdgHome() : own_(std::in_place, "brimvale-home"), root_(own_->path()) { point(); }

ScopedXdgHome::ScopedXdgHome(const std::filesystem::path& root) : root_(root) { point(); }

void ScopedXdgHome::point() {
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"XDG_CONFIG_HOME", config()}, {"XDG_CACHE_HOME", cache()}, {"XDG_DATA_HOME", data()}, {"XDG_RUNTIME_DIR", runtime()}};
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    std::filesystem::create_directories(folders[i].second);
    vars_[i].emplace(folders[i].first, folders[i].second.string());
  }
  // The runtime folder must be private to its user, as the base-directory rules ask.
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

}  // namespace brimvale::testing
