#include "app/Trace.h"

#include <cstdio>
#include <cstdlib>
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
  std::FILE* raw = std::fopen(path, "a");
  if (!raw) {
    foundation::log::error(std::string("trace: cannot open ") + path);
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
