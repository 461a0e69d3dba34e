#pragma once
// What the ad code asks of the device that a desktop answers for real: the main screen's scale,
// the machine name, the battery (through UPower on the system bus) and whether the desktop has a
// handler for a URL's scheme (through GIO). Tests replace the battery and the URL answer.
#include <functional>
#include <string>

namespace brimvale::uikit::device {

// The primary monitor's scale factor (1 without a display).
double mainScreenScale();

// The machine field of uname(2), e.g. "x86_64".
std::string machine();

enum class BatteryState { Unknown = 0,
                          Unplugged = 1,
                          Charging = 2,
                          Full = 3 };
struct Battery {
  float level = -1;  // 0..1, -1 when unknown
  BatteryState state = BatteryState::Unknown;
};
// The display battery as UPower reports it; unknown when there is no UPower or no battery.
Battery battery();
// Replaces the UPower reading; an empty function restores it.
void setBatterySourceForTesting(std::function<Battery()> source);

// True when the desktop has a default handler for the URL's scheme (GIO), e.g. "mailto:x@y".
bool canOpenURL(const std::string& url);
void setCanOpenURLForTesting(std::function<bool(const std::string&)> answer);

}  // namespace brimvale::uikit::device
