/*
 * Supplies the desktop's single audio session, whose category is fixed, so that setting one is
 * only a comparison.
 */
#include "avfoundation/AudioSession.h"

namespace brimvale::avfoundation {

AudioSession& AudioSession::sharedInstance() {
  // Built on the first call, then shared by all later ones.
  static DesktopAudioSession session;
  return session;
}

std::optional<AudioSessionError> DesktopAudioSession::setCategory(const std::string& category) {
  if (category == AVAudioSessionCategorySoloAmbient) return std::nullopt;
  return AudioSessionError{kAudioSessionErrorDomain, kAudioSessionErrorNotAvailable,
                           "The audio session category \"" + category + "\" is not available on this system"};
}

}  // namespace brimvale::avfoundation
