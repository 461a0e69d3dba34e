#include "foundation/Log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::foundation::log {

namespace {

struct Console {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

// Never destroyed, so threads and static destructors may log until the process ends.
Console& console() {
  static Console* instance = new Console;
  return *instance;
}

void write(std::string_view text, bool isError) {
  Console& c = console();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(c.mutex);
    sink = c.sink;
    if (!sink) {
      std::FILE* stream = isError ? stderr : stdout;
      std::string lineText(text);
      lineText += '\n';
      std::fwrite(lineText.data(), 1, lineText.size(), stream);
      std::fflush(stream);
      return;
    }
  }
  // Outside the lock, so a sink may itself log or replace the sink.
  (*sink)(text, isError);
}

}  // namespace

void line(std::string_view text) { write(text, false); }

void error(std::string_view text) { write(text, true); }

void setSink(Sink sink) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

}  // namespace brimvale::foundation::log
