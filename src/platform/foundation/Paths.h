#pragma once
// Where a Linux user expects our files: $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_DATA_HOME and
// $XDG_RUNTIME_DIR, each with "brimvale" appended. Folders are created on first use, mode 0700.
// Unset, empty or relative XDG variables are ignored, as the base-directory rules say. The paths
// are worked out on every call, so a changed environment (tests) takes effect at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::foundation::paths {

std::filesystem::path config();  // ~/.config/brimvale
std::filesystem::path cache();   // ~/.cache/brimvale
std::filesystem::path data();    // ~/.local/share/brimvale
// $XDG_RUNTIME_DIR/brimvale, else "brimvale-<uid>" under $TMPDIR (or /tmp) when that folder is a
// real folder of ours that nobody else can enter, else a fresh private folder made there.
std::filesystem::path runtime();

// "<name>-<uid>" under `base` when that is (or can be made) a real folder of ours, not a link,
// that nobody else can enter (mode 0700); else a fresh private folder beside it, made once per
// base and name. Nothing when no private folder can be made there.
std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& base, std::string_view name);
// A real directory (not a link), ours, with no access for others.
bool isPrivateFolder(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with mode 0700; returns false when it cannot.
bool ensureDirectory(const std::filesystem::path& dir);

// Writes `bytes` to `file` durably: a temporary file beside it, fsync, rename, fsync of the
// folder. The file gets mode 0600 and missing parent folders are created (mode 0700). Returns
// false (leaving any old file untouched, no temporary file behind, `why` telling why when given)
// on failure.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::string* why = nullptr);

}  // namespace brimvale::foundation::paths
