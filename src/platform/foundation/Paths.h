#pragma once
// Where a Linux user expects our files: $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_DATA_HOME and
// $XDG_RUNTIME_DIR, each with "brimvale" appended. Folders are created on first use, mode 0700.
#include <filesystem>

namespace brimvale::foundation::paths {

std::filesystem::path config();   // ~/.config/brimvale
std::filesystem::path cache();    // ~/.cache/brimvale
std::filesystem::path data();     // ~/.local/share/brimvale
std::filesystem::path runtime();  // $XDG_RUNTIME_DIR/brimvale, else a private folder under /tmp

// Creates `dir` and its missing parents with mode 0700; returns false when it cannot.
bool ensureDirectory(const std::filesystem::path& dir);

// Writes `bytes` to `file` durably: a temporary file beside it, fsync, rename, fsync of the
// folder. Returns false (and leaves any old file untouched) on failure.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace brimvale::foundation::paths
