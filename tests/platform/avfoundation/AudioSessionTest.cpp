#include <gtest/gtest.h>

#include "avfoundation/AudioSession.h"

namespace brimvale::avfoundation {
namespace {

// The desktop has no shared category: the default reads back, every other one is refused and
// leaves the category as it was.
TEST(AudioSessionTest, TheDesktopSessionOnlyHasTheDefaultCategory) {
  AudioSession& session = AudioSession::sharedInstance();
  EXPECT_EQ(&session, &AudioSession::sharedInstance());
  EXPECT_EQ(session.category(), AVAudioSessionCategorySoloAmbient);
  EXPECT_EQ(session.setCategory(AVAudioSessionCategorySoloAmbient), std::nullopt);

  for (const char* category : {AVAudioSessionCategoryAmbient, AVAudioSessionCategoryPlayback,
                               AVAudioSessionCategoryRecord, AVAudioSessionCategoryPlayAndRecord}) {
    SCOPED_TRACE(category);
    auto error = session.setCategory(category);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kAudioSessionErrorDomain);
    EXPECT_EQ(error->code, kAudioSessionErrorNotAvailable);
    EXPECT_NE(error->localizedDescription.find("not available"), std::string::npos) << error->localizedDescription;
    EXPECT_EQ(session.category(), AVAudioSessionCategorySoloAmbient);
  }
}

}  // namespace
}  // namespace brimvale::avfoundation
