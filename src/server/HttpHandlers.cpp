#include "server/HttpHandlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace brimvale::server {

namespace {

std::string expandTilde(const std::string& dir) {
  if (dir == "~" || dir.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + dir.substr(1);
  }
  return dir;
}

// `root` with `component` appended the way a path component is appended: one slash between
// them, repeated slashes collapsed, no trailing slash.
std::string appendPathComponent(const std::string& root, const std::string& component) {
  std::string joined = root + "/" + component;
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

struct Target {
  std::string path;      // root + group, as built (what the listing's heading shows)
  std::string resolved;  // the same with every link and ".." resolved, inside the root
};

// The file-system target of the request's first group, or nullopt (404) when there is no group,
// it holds a NUL byte, it does not exist, or it resolves outside the root.
std::optional<Target> targetOf(const std::string& dir, const HttpRequest& request) {
  if (request.capturedUrlGroups.empty()) return std::nullopt;
  const std::string& group = request.capturedUrlGroups.front();
  if (group.find('\0') != std::string::npos) return std::nullopt;
  std::string root = expandTilde(dir);
  Target target{appendPathComponent(root, group), {}};
  std::optional<std::string> realRoot = realPath(root);
  std::optional<std::string> resolved = realPath(target.path);
  if (!realRoot || !resolved) return std::nullopt;
  bool inside = *resolved == *realRoot ||
                (resolved->size() > realRoot->size() &&
                 resolved->compare(0, realRoot->size(), *realRoot) == 0 &&
                 ((*resolved)[realRoot->size()] == '/' || *realRoot == "/"));
  if (!inside) return std::nullopt;
  target.resolved = std::move(*resolved);
  return target;
}

HttpResponse serveFile(const std::string& resolved) {
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return HttpResponse::NotFound();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return HttpResponse::NotFound();
  }
  return HttpResponse::RAW(200, "OK", std::nullopt,
                           std::make_shared<const FileContent>(
                               fd, static_cast<std::uint64_t>(info.st_size)));
}

// Text as HTML character data: `<b>&'` gives `&lt;b&gt;&amp;&apos;`. A name that is not UTF-8 has
// its stray bytes replaced first (the escaper only takes UTF-8).
std::string escapeHtml(std::string_view text) {
  gchar* valid = g_utf8_validate_len(text.data(), text.size(), nullptr)
                     ? nullptr
                     : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* escaped = valid ? g_markup_escape_text(valid, -1)
                         : g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  g_free(valid);
  return out;
}

}  // namespace

HttpHandler HttpHandlers::fileServer(std::string dir) {
  return [dir = std::move(dir)](const HttpRequest& request) {
    std::optional<Target> target = targetOf(dir, request);
    if (!target) return HttpResponse::NotFound();
    return serveFile(target->resolved);
  };
}

HttpHandler HttpHandlers::directoryListing(std::string dir) {
  return [dir = std::move(dir)](const HttpRequest& request) {
    std::optional<Target> target = targetOf(dir, request);
    if (!target) return HttpResponse::NotFound();
    struct stat info {};
    if (::stat(target->resolved.c_str(), &info) != 0) return HttpResponse::NotFound();
    if (!S_ISDIR(info.st_mode)) return serveFile(target->resolved);

    DIR* folder = ::opendir(target->resolved.c_str());
    if (folder == nullptr) return HttpResponse::NotFound();
    // Names, paths and the request target are escaped: a file name must not become markup.
    std::string page = "<h3>" + escapeHtml(target->path) + "</h3></br><table>";
    const std::string base = escapeHtml(request.url) + "/";
    while (dirent* entry = ::readdir(folder)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string shown = escapeHtml(name);
      page += "<tr><td><a href=\"" + base + shown + "\">" + shown + "</a></td></tr>";
    }
    ::closedir(folder);
    page += "</table>";
    return HttpResponse::OK(HttpResponseBody::HTML(std::move(page)));
  };
}

}  // namespace brimvale::server
