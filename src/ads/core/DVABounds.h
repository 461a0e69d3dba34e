#pragma once
// Bounds for the numbers an ad host or a creative sends: intervals, counts, sizes and durations.
// Each helper gives the value to use and, when it had to change or refuse what was sent, prints
// one public console line ("<Deviri> ...") that says what was sent and what is used instead. The
// line for one name and one reason is printed once per process, so a creative that repeats a bad
// value cannot flood the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::ads {

// The limits of a number: values below `least` become `least`, above `most` become `most`.
struct DVALimits {
  double least;
  double most;
};

// The limits of a repeating interval an ad host pushes where nothing narrower applies: often
// enough to be useful, rare enough that the main loop stays idle, and at most a day.
inline constexpr DVALimits kDVAPushedIntervalLimits{0.05, 86400};
// The largest extent (width, height or distance from the origin) of a view a creative or an ad
// host asks for, in points: larger than any screen, small enough for every drawing library.
inline constexpr double kDVAMaximumViewExtent = 16384;
// The longest duration a creative or an ad host may give (a video position, an animation, a
// delay), in seconds: a day.
inline constexpr double kDVAMaximumDuration = 86400;
// The most entries of a list a creative or an ad host fills (URLs to check, URLs the user allowed).
inline constexpr std::int64_t kDVAMaximumListEntries = 100;
// A banner's refresh rate once it is on (rates below a second turn refresh off).
inline constexpr DVALimits kDVARefreshIntervalLimits{1, 86400};
// The limits of a time-out an ad host pushes.
inline constexpr DVALimits kDVAPushedTimeoutLimits{0.05, 3600};

// A time in seconds (or any measure: `unit` names it in the log line, e.g. "s", "px"). A value
// that is not finite gives `fallback` (logged as refused); one outside the limits is clamped to
// the nearer limit (logged as raised or lowered).
double DVABoundedNumber(std::string_view name, double value, DVALimits limits, double fallback,
                        std::string_view unit = "s");
// A count: negative counts are 0, counts above `most` are `most` (logged).
std::int64_t DVABoundedCount(std::string_view name, std::int64_t count, std::int64_t most);
// True while a list of `size` entries may take one more (size below `most`); when it is full, logs
// once per name that further entries are dropped.
bool DVAHasRoom(std::string_view name, std::size_t size, std::int64_t most);
// True when `value` is finite; otherwise logs, once per name, that it was refused.
bool DVAIsFiniteNumber(std::string_view name, double value);
// Prints `line` (after "<Deviri> ") once per `key`; later calls with the same key print nothing.
void DVALogBoundOnce(const std::string& key, const std::string& line);
// Forgets which lines were printed (tests).
void DVAResetBoundLog();

// Seconds as whole milliseconds for the main loop's timers, saturating: NaN or at most 0 gives 0,
// anything above the largest 32-bit count (infinity too) gives that count (about 49.7 days).
std::uint32_t DVASaturatingMilliseconds(double seconds);

// A number in text form ("12.5"), for log lines.
std::string DVAFormatNumber(double value);

}  // namespace brimvale::ads
