#pragma once
// The application bundle: a folder holding Info.plist and the resources (www/, ...).
// The main bundle is, in order: the folder set with setMainPath() (from --bundle DIR), the
// BRIMVALE_BUNDLE environment variable, or the bundle/ folder beside the executable.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {

class Bundle {
public:
  static Bundle& main();
  // Chooses the main bundle folder; call before the first main(). Later calls are ignored.
  static void setMainPath(const std::filesystem::path& folder);

  explicit Bundle(std::filesystem::path folder);  // reads folder/Info.plist when present

  const std::filesystem::path& path() const { return folder_; }
  std::filesystem::path resourcePath(const std::string& name) const { return folder_ / name; }

  std::string identifier() const;  // CFBundleIdentifier, "com.brimvale.game" when absent
  std::string name() const;        // CFBundleName, then CFBundleDisplayName, then "Brimvale"
  std::string version() const;     // CFBundleShortVersionString, then "1.0"
  std::string build() const;       // CFBundleVersion, then version()

  // Any Info.plist entry.
  std::optional<Value> info(const std::string& key) const;
  // An implementer setting: the environment variable `envOverride` when set and not empty,
  // else the Info.plist string `key`, else `fallback`.
  std::string setting(const std::string& key, const std::string& envOverride,
                      const std::string& fallback) const;

private:
  std::filesystem::path folder_;
  Dictionary info_;
};

}  // namespace brimvale::foundation
