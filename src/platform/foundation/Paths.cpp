/*
 * Works out the per-user folders from the environment, creates them, and writes files so that a
 * crash leaves either the old or the new content. The XDG folders share one helper, while the
 * runtime folder falls back to a private folder under the temporary directory. Only the
 * replacement folders made by privateFolder() are remembered between calls, under a mutex.
 * Failures are reported through return values, with errno kept for the message where one is built.
 */
#include "foundation/Paths.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::foundation::paths {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "brimvale";

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path home() {
  if (auto h = absoluteEnv("HOME")) return *h;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // The call returns 0 with a null `result` when the user has no entry, so both are tested. The
  // strings in `pw` point into `buffer`; the returned path copies the one it needs.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return fs::path("/");
}

fs::path xdgFolder(const char* variable, const fs::path& fallbackUnderHome) {
  fs::path base = absoluteEnv(variable).value_or(home() / fallbackUnderHome);
  fs::path dir = base / kAppFolder;
  // The result is not checked: the path is returned even when the folder could not be created, and
  // the caller's own file access then fails.
  ensureDirectory(dir);
  return dir;
}

int syncAndClose(int fd) {
  int rc = fsync(fd);
  int saved = errno;
  // Closes even after a failed fsync, and reports the first failure: a later close must not
  // replace the errno that the caller turns into text.
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  errno = saved;
  return rc;
}

}  // namespace

fs::path config() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

fs::path cache() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

fs::path data() { return xdgFolder("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path runtime() {
  if (auto base = absoluteEnv("XDG_RUNTIME_DIR")) {
    fs::path dir = *base / kAppFolder;
    ensureDirectory(dir);
    return dir;
  }
  fs::path tmp = absoluteEnv("TMPDIR").value_or("/tmp");
  return privateFolder(tmp, kAppFolder).value_or(tmp / (std::string(kAppFolder) + "-" + std::to_string(getuid())));
}

std::optional<fs::path> privateFolder(const fs::path& base, std::string_view name) {
  fs::path dir = base / (std::string(name) + "-" + std::to_string(getuid()));
  // mkdir fails on anything already there, a link included, so success means the folder is newly
  // ours. Otherwise an existing folder has to pass the check.
  if (mkdir(dir.c_str(), 0700) == 0 || isPrivateFolder(dir)) return dir;

  // The usual name is taken by something we cannot trust: use a fresh folder, once per base and
  // name.
  static std::mutex mutex;
  static std::map<fs::path, fs::path> made;
  std::lock_guard lock(mutex);
  // Checked again on each use, since the remembered folder may have been removed or changed; if
  // so, a new one replaces it.
  if (auto it = made.find(dir); it != made.end() && isPrivateFolder(it->second)) return it->second;
  std::string pattern = (dir.string() + "-XXXXXX");
  // mkdtemp writes the chosen name into `pattern` and creates the folder with mode 0700.
  if (mkdtemp(pattern.data())) return made[dir] = pattern;
  return std::nullopt;
}

bool isPrivateFolder(const fs::path& dir) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link fails the directory test. Mode
  // 0750 fails too: 0750 & 077 is 050.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool ensureDirectory(const fs::path& dir) {
  if (dir.empty()) return false;
  // Also succeeds for an existing folder, whose mode stays as it was.
  return g_mkdir_with_parents(dir.c_str(), 0700) == 0;
}

bool writeFileAtomically(const fs::path& file, std::string_view bytes, std::string* why) {
  fs::path folder = file.parent_path();
  // A bare file name has no parent path; it belongs to the current folder.
  if (folder.empty()) folder = ".";
  if (!ensureDirectory(folder)) {
    if (why) *why = "cannot create " + folder.string() + ": " + g_strerror(errno);
    return false;
  }

  // A temporary file beside the target, written, synced and renamed over it.
  GError* error = nullptr;
  if (!g_file_set_contents_full(
          file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                             G_FILE_SET_CONTENTS_DURABLE),
          0600, &error)) {
    if (why) *why = error->message;
    g_error_free(error);
    return false;
  }

  // Make the rename itself durable.
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || syncAndClose(dirFd) != 0) {
    if (why) *why = "cannot sync " + folder.string() + ": " + g_strerror(errno);
    return false;
  }
  return true;
}

}  // namespace brimvale::foundation::paths
