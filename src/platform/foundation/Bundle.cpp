/*
 * Finds the application's bundle folder, reads its Info.plist once and answers questions about
 * identity and settings from the dictionary kept in memory. The main bundle is created on the
 * first main() call, and from then on its folder is fixed. One mutex guards both the chosen path
 * and that creation. An absent or unusable Info.plist leaves the dictionary empty, so the getters
 * fall back to their defaults.
 */
#include "foundation/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "foundation/Log.h"

namespace brimvale::foundation {

namespace fs = std::filesystem;

namespace {

// Allocated and never freed, so the lock still works while static objects are being destroyed.
std::mutex& mainMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::optional<fs::path>& chosenMainPath() {
  static auto* path = new std::optional<fs::path>;
  return *path;
}
Bundle*& mainBundle() {
  static Bundle* bundle = nullptr;
  return bundle;
}

fs::path absolutePath(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::absolute(path, ec);
  // Normalizing is purely textual: "/a/b/../c" becomes "/a/c" without looking at the disk or
  // resolving links.
  return ec ? path : result.lexically_normal();
}

fs::path defaultMainPath() {
  // Taken without checking that the folder exists; an empty variable counts as unset.
  if (const char* env = std::getenv("BRIMVALE_BUNDLE"); env && *env) return absolutePath(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path exeDir = ec ? fs::current_path(ec) : exe.parent_path();
  // Installed or copied beside the executable, else the source tree's bundle/ when the program
  // runs from a build folder inside that tree.
  for (const fs::path& candidate : {exeDir / "bundle", exeDir.parent_path() / "bundle"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  // Neither folder exists: the path is still returned, and the Bundle made from it finds no
  // Info.plist.
  return exeDir / "bundle";
}

std::optional<std::string> nonEmptyString(const Dictionary& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  auto* s = it->second.get<std::string>();
  // A value of another kind or an empty string counts as absent, so callers move on to their next
  // choice.
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

Bundle& Bundle::main() {
  std::lock_guard lock(mainMutex());
  Bundle*& bundle = mainBundle();
  if (!bundle) {
    auto& chosen = chosenMainPath();
    bundle = new Bundle(chosen ? *chosen : defaultMainPath());  // lives as long as the process
  }
  return *bundle;
}

void Bundle::setMainPath(const fs::path& folder) {
  std::lock_guard lock(mainMutex());
  auto& chosen = chosenMainPath();
  // The first choice wins, and none is accepted once main() has built the bundle, because
  // references to it may already be in use.
  if (mainBundle() || chosen) return;
  chosen = absolutePath(folder);
}

Bundle::Bundle(fs::path folder) : folder_(std::move(folder)) {
  fs::path file = folder_ / "Info.plist";
  std::error_code ec;
  // A folder without the file is a normal case and is not logged, unlike a file that does not
  // parse to a dictionary.
  if (!fs::exists(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = in.bad() ? std::nullopt : parsePropertyList(bytes);
  if (value && value->is<Dictionary>()) {
    info_ = std::move(*value->get<Dictionary>());
  } else {
    log::error("Cannot read the bundle's information file " + file.string() +
               ": not a property-list dictionary; using defaults");
  }
}

std::string Bundle::identifier() const {
  return nonEmptyString(info_, "CFBundleIdentifier").value_or("com.brimvale.game");
}

std::string Bundle::name() const {
  if (auto n = nonEmptyString(info_, "CFBundleName")) return *n;
  return nonEmptyString(info_, "CFBundleDisplayName").value_or("Brimvale");
}

std::string Bundle::version() const {
  return nonEmptyString(info_, "CFBundleShortVersionString").value_or("1.0");
}

std::string Bundle::build() const {
  return nonEmptyString(info_, "CFBundleVersion").value_or(version());
}

std::optional<Value> Bundle::info(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string Bundle::setting(const std::string& key, const std::string& envOverride,
                            const std::string& fallback) const {
  if (!envOverride.empty()) {
    if (const char* env = std::getenv(envOverride.c_str()); env && *env) return env;
  }
  auto it = info_.find(key);
  if (it != info_.end()) {
    // An empty string in Info.plist is returned as it is, whereas an empty environment variable
    // falls through to here.
    if (auto* s = it->second.get<std::string>()) return *s;
  }
  return fallback;
}

}  // namespace brimvale::foundation
