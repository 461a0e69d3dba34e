/*
 * Turns an error value into text in two forms: message() gives the sentence for the debug log,
 * description() the bare case name. Both switches name every case and have no default, so a
 * compiler's switch warning can point at a case added to Code but not here.
 */
#include "gamecenter/GCKError.h"

namespace brimvale::gamecenter {

std::string GCKError::message() const {
  switch (code_) {
    case Code::Error:
      return text_ ? *text_ : "nil";
    case Code::CantCachingGKAchievementDescription:
      return "Can't caching GKAchievementDescription\n( Have you create achievements in ItuneConnect ? )";
    case Code::CantCachingGKAchievement:
      return "Can' t caching GKAchievement\n( Have you create achievements in ItuneConnect ? )";
    case Code::NoAchievement:
      return "No GKAchievement and GKAchievementDescription\n\n( Have you create achievements in ItuneConnect ? )";
    case Code::Empty:
      return "\nThe parameter is empty";
    case Code::NoConnection:
      return "No internet connection";
    case Code::NotLogin:
      return "User is not identified to game center";
    case Code::NoDelegate:
      return "\nDelegate UIViewController not added";
  }
  // Reached only when code_ holds a number outside the enum, such as one cast from an integer.
  return "nil";
}

std::string GCKError::description() const {
  switch (code_) {
    case Code::Error:
      // For the text "timeout" this gives "Error(timeout)", where message() gives "timeout" alone;
      // a present but empty text gives "Error()".
      return text_ ? "Error(" + *text_ + ")" : "Error(nil)";
    case Code::CantCachingGKAchievementDescription:
      return "CantCachingGKAchievementDescription";
    case Code::CantCachingGKAchievement:
      return "CantCachingGKAchievement";
    case Code::NoAchievement:
      return "NoAchievement";
    case Code::Empty:
      return "Empty";
    case Code::NoConnection:
      return "NoConnection";
    case Code::NotLogin:
      return "NotLogin";
    case Code::NoDelegate:
      return "NoDelegate";
  }
  return "Error(nil)";
}

}  // namespace brimvale::gamecenter
