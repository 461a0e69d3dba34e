#pragma once
// The wrapper's error values: a case, an optional text for Error, and the fixed English messages.
#include <optional>
#include <string>

namespace brimvale::gamecenter {

class GCKError {
public:
  enum class Code {
    Error = 0,
    CantCachingGKAchievementDescription = 1,
    CantCachingGKAchievement = 2,
    NoAchievement = 3,
    Empty = 4,
    NoConnection = 5,
    NotLogin = 6,
    NoDelegate = 7,
  };
  static constexpr const char* domain = "GCKError";

  GCKError(Code code) : code_(code) {}  // NOLINT: a case converts to its value
  static GCKError error(std::optional<std::string> text) {
    GCKError e(Code::Error);
    e.text_ = std::move(text);
    return e;
  }

  Code code() const { return code_; }
  int numericCode() const { return static_cast<int>(code_); }
  const std::optional<std::string>& text() const { return text_; }
  // The message: the fixed text of the case, Error's own text, or "nil" for Error without text.
  std::string message() const;
  // The printed form of the value: the case name (with its text for Error).
  std::string description() const;

private:
  Code code_;
  std::optional<std::string> text_;
};

}  // namespace brimvale::gamecenter
