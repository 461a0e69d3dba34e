#pragma once
// The process's shared audio session: the category that says how the app's sound mixes with
// other apps' and whether it records. A desktop has no such shared setting (each stream goes
// to the sound server on its own), so the desktop session always reads as the default category
// and refuses any other with kAudioSessionErrorNotAvailable. Tests put a scripted session in
// its place. Main thread.
#include <optional>
#include <string>

namespace brimvale::avfoundation {

inline constexpr const char* AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline constexpr const char* AVAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";

inline constexpr const char* kAudioSessionErrorDomain = "com.brimvale.audio-session";
enum AudioSessionErrorCode : int {
  kAudioSessionErrorNotAvailable = 1,  // the category cannot be had here
  kAudioSessionErrorFailed = 2,        // the session refused for another reason
};

struct AudioSessionError {
  std::string domain = kAudioSessionErrorDomain;
  int code = kAudioSessionErrorFailed;
  std::string localizedDescription;
};

class AudioSession {
public:
  virtual ~AudioSession() = default;
  // The desktop's session.
  static AudioSession& sharedInstance();

  virtual std::string category() const = 0;
  // Nothing on success; the category is unchanged on failure.
  virtual std::optional<AudioSessionError> setCategory(const std::string& category) = 0;
};

// No shared category: the default (solo ambient: the app's sound alone, silenced with the
// system) is the only one there is.
class DesktopAudioSession final : public AudioSession {
public:
  std::string category() const override { return AVAudioSessionCategorySoloAmbient; }
  std::optional<AudioSessionError> setCategory(const std::string& category) override;
};

}  // namespace brimvale::avfoundation
