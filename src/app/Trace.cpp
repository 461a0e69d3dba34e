#include "app/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/Log.h"

namespace brimvale::app {

void Trace::record(const nlohmann::ordered_json& event) const {
  if (!sink_) return;
  sink_(event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Trace Trace::fromEnvironment() {
  std::optional<std::string> choice;
  if (const char* c = std::getenv("BRIMVALE_ALERT_CHOICE"); c && *c) choice = c;
  const char* path = std::getenv("BRIMVALE_TRACE");
  if (!path || !*path) return Trace({}, choice);
  // Only the user may read what the host did; a link at the path (to a file of the user's that it
  // would append to) is refused, and so is anything but a regular file (a pipe would block), a
  // file that is someone else's or that others may read or write, and a file with another name
  // too (a hard link to another of the user's files would have it grow with what the host did).
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  std::string why;
  if (fd < 0) why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      why = "not a regular file";
    } else if (info.st_uid != ::geteuid()) {
      why = "it belongs to another user";
    } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
      // A file made before by someone else's rules: what the host did is the user's alone.
      why = "others may use it (its mode lets its group or everyone in)";
    } else if (info.st_nlink != 1) {
      why = "it has another name too (a hard link)";
    }
    if (!why.empty()) {
      ::close(fd);
      fd = -1;
    }
  }
  std::FILE* raw = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!raw) {
    if (fd >= 0) {
      why = std::strerror(errno);
      ::close(fd);
    }
    foundation::log::error(std::string("trace: cannot open ") + path + ": " + why);
    return Trace({}, choice);
  }
  struct File {
    std::FILE* f;
    std::mutex mutex;
    ~File() { std::fclose(f); }
  };
  auto file = std::make_shared<File>();
  file->f = raw;
  return Trace(
      [file](const std::string& line) {
        std::lock_guard lock(file->mutex);
        std::fwrite(line.data(), 1, line.size(), file->f);
        std::fputc('\n', file->f);
        std::fflush(file->f);
      },
      choice);
}

}  // namespace brimvale::app
