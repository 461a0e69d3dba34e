#pragma once
// A record of what the host did, for tests and integrators: one JSON object per line.
// With BRIMVALE_TRACE=FILE set, lines are appended to FILE; otherwise nothing is written.
// BRIMVALE_ALERT_CHOICE=TITLE answers any alert that has a button with that title at once.
// Events may hold foundation::Value parts, written as foundation/ValueJson.h describes.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/ValueJson.h"

namespace brimvale::app {

class Trace {
public:
  using Sink = std::function<void(const std::string& line)>;
  // A trace that writes nowhere.
  Trace() = default;
  explicit Trace(Sink sink, std::optional<std::string> alertChoice = std::nullopt)
      : sink_(std::move(sink)), alertChoice_(std::move(alertChoice)) {}

  // From BRIMVALE_TRACE and BRIMVALE_ALERT_CHOICE. The file is created readable by the user
  // alone (0600); a symbolic link or anything but a regular file at the path is refused, and so
  // is an existing file that is not the user's or that its group or others may use. A file
  // that cannot be opened is reported on the console once and the trace stays off.
  static Trace fromEnvironment();

  bool enabled() const { return static_cast<bool>(sink_); }
  void record(const nlohmann::ordered_json& event) const;
  const std::optional<std::string>& alertChoice() const { return alertChoice_; }

private:
  Sink sink_;
  std::optional<std::string> alertChoice_;
};

}  // namespace brimvale::app
