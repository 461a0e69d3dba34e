#pragma once
// The notifications of the reporting client: the application's life cycle it observes, and the
// two it posts itself. Each is taken only from the sender that posts it: the application object
// (foundation::applicationSender()), the reporting client for "bkGotAppkeyNotification"
// (beaconGotAppkeySender()), and the client whose crash records they are for "BeaconCrashCatch".

namespace brimvale::analytics {

// Life-cycle notification names the client observes (posted by the application layer).
inline constexpr const char* kBeaconDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kBeaconWillResignActiveNotification = "ApplicationWillResignActiveNotification";
inline constexpr const char* kBeaconWillTerminateNotification = "ApplicationWillTerminateNotification";
inline constexpr const char* kBeaconGotAppkeyNotification = "bkGotAppkeyNotification";
inline constexpr const char* kBeaconCrashCatchNotification = "BeaconCrashCatch";

// The sender "bkGotAppkeyNotification" is posted with: one identity for the whole process.
const void* beaconGotAppkeySender();

}  // namespace brimvale::analytics
