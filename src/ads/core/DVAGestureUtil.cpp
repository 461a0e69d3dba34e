/*
 * Boils device and view state down to small values: packed integers, rectangles and short Base64
 * text. On the identifier path the OS version picks an advertising or a generated UUID, and
 * DVAIdentifierTripleFor turns that text into 16 raw bytes and passes them to the Base64 encoder.
 * On the covered-area path a class test is looked up by name in a registry shared by all threads,
 * so a class has to be registered before a query can find it. The query then walks the view tree
 * in drawing order.
 */
#include "ads/core/DVAGestureUtil.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "foundation/Random.h"
#include "network/Reachability.h"
#include "uikit/Application.h"
#include "uikit/Device.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {
constexpr const char* kAppIdKey = "dvaAppId";
constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

// Guards the map behind viewClasses(). The accessor takes no lock itself, so callers must hold
// this one while they use the reference.
std::mutex gViewClassesMutex;
std::map<std::string, std::function<bool(const uikit::View&)>>& viewClasses() {
  // Never deleted, so the map stays usable while other static objects are destroyed at exit.
  static auto* classes = new std::map<std::string, std::function<bool(const uikit::View&)>>();
  return *classes;
}

// The view's own area in the coordinates of the window that holds its topmost superview.
uikit::Rect boundsInWindow(const uikit::View& view) {
  uikit::Rect r{0, 0, view.frame().width, view.frame().height};
  // The walk starts at the view itself, so its own origin counts too: a view at (10, 20) in a
  // superview at (0, 64) ends up at (10, 84).
  for (const uikit::View* v = &view; v; v = v->superview()) {
    r.x += v->frame().x;
    r.y += v->frame().y;
  }
  return r;
}

// The overlap of two rectangles, or nothing when they share no area (touching edges do not
// count).
std::optional<uikit::Rect> intersection(uikit::Rect a, uikit::Rect b) {
  a = DVAStandardizeRect(a);
  b = DVAStandardizeRect(b);
  // Taking x and y as the low corner is only right for sizes that are not negative, hence the
  // standardizing first. With {0, 0, 10, 10} and {10, 0, 5, 5} both x0 and x1 are 10, so there is
  // no overlap.
  double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return uikit::Rect{x0, y0, x1 - x0, y1 - y0};
}

// The 16 bytes of a UUID text such as "6D92078A-8246-4BA4-AE5B-76104861E7DC".
std::optional<std::array<std::uint8_t, 16>> uuidBytes(const std::string& text) {
  // Past this check the text has hex digits in groups of 8, 4, 4, 4 and 12, all even. So a pair
  // never straddles a hyphen, and the digit lookup never gives its -1 for a bad character.
  if (!g_uuid_string_is_valid(text.c_str())) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < bytes.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // The first digit is the high half of the byte: "6D" gives 6 * 16 + 13 = 109.
    bytes[n++] = static_cast<std::uint8_t>(g_ascii_xdigit_value(text[i]) * 16 + g_ascii_xdigit_value(text[i + 1]));
    i += 2;
  }
  return bytes;
}
}  // namespace

uikit::Rect DVARectNull() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {inf, inf, 0, 0};
}

// One infinite origin coordinate, of either sign, is enough; the size is not looked at.
bool DVARectIsNull(uikit::Rect rect) { return std::isinf(rect.x) || std::isinf(rect.y); }

// ---- reachability ----

void DVAGestureUtil::reachability(std::uint32_t* flags) {
  if (!flags) return;
  *flags = network::Reachability::flags().value_or(0);
}

bool DVAGestureReachabilityFlags(std::uint32_t* flags) {
  if (!flags) return false;
  DVAGestureUtil::reachability(flags);
  return true;
}

// ---- base64 and battery ----

std::string DVAWebSafeBase64Encode(const void* bytes, std::int32_t length) {
  if (!bytes || length <= 0) return {};
  static const DVA_BaseNStringEncoding encoder = DVA_BaseNStringEncoding::rfc4648Base64WebsafeStringEncoding();
  // Each call changes its own copy, so the shared static encoder is never modified after its
  // initialization and threads can use it together.
  DVA_BaseNStringEncoding unpadded = encoder;
  unpadded.setDoPad(false);
  return unpadded.encode(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

std::uint64_t DVAPackBatteryPercentAndState(float level, std::int32_t state) {
  // NaN is replaced first because it would pass through the clamp, and converting it to an integer
  // is undefined.
  double percent = std::isnan(level) ? -100.0 : std::trunc(static_cast<double>(level) * 100.0);
  // A reading outside the int range (never a real level) is clamped rather than left undefined.
  percent = std::clamp(percent, double{std::numeric_limits<std::int32_t>::min()},
                       double{std::numeric_limits<std::int32_t>::max()});
  // Going through the signed type keeps the two's complement bits, so -100 becomes 0xFFFFFF9C. The
  // unsigned result then widens with zeros and cannot spill into the state half. Level 0.5 with
  // state 2 packs to 2 * 2^32 + 50 = 8589934642.
  auto low = static_cast<std::uint32_t>(static_cast<std::int32_t>(percent));
  auto high = static_cast<std::uint32_t>(state);
  return (std::uint64_t{high} << 32) | low;
}

std::uint64_t DVABatteryPercentAndState() {
  uikit::device::Battery battery = uikit::device::battery();
  return DVAPackBatteryPercentAndState(battery.level, static_cast<std::int32_t>(battery.state));
}

// ---- covered rectangle ----

void DVARegisterViewClass(const std::string& name, std::function<bool(const uikit::View&)> isKindOf) {
  std::lock_guard lock(gViewClassesMutex);
  viewClasses()[name] = std::move(isKindOf);
}

// Visits parents before children and earlier siblings before later ones, which is back to front.
// Views met before the target lie behind it and are not compared; the first one met afterwards
// that shares area with it decides the result.
uikit::Rect DVACoveredRectOfFirstVisibleViewUnder(const std::string& className, const uikit::View* root) {
  std::function<bool(const uikit::View&)> isKindOf;
  {
    std::lock_guard lock(gViewClassesMutex);
    auto it = viewClasses().find(className);
    if (it == viewClasses().end()) return DVARectNull();
    // The test is copied so that it can run without the lock, and so that registering the name
    // again cannot destroy it during the walk.
    isKindOf = it->second;
  }
  std::optional<uikit::Rect> target;
  std::vector<const uikit::View*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    const uikit::View* view = stack.back();
    stack.pop_back();
    // The subviews are not pushed either, so a hidden view takes its whole subtree out of the
    // search.
    if (view->isHidden()) continue;
    if (isKindOf(*view)) {
      if (!target) target = boundsInWindow(*view);
      // Skipping the subviews keeps the target's own content from counting as a cover. Later views
      // of the same class are passed over in the same way.
      continue;
    }
    if (target)
      if (auto covered = intersection(boundsInWindow(*view), *target)) return *covered;
    const auto& subviews = view->subviews();
    // Pushed in reverse because the stack hands back the last entry first; the rearmost subview
    // must come out first.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) stack.push_back(*it);
  }
  return target ? uikit::Rect{} : DVARectNull();
}

uikit::Rect DVACoveredRectOfFirstVisibleView(const std::string& className) {
  const uikit::View* root = nullptr;
  if (uikit::Window* window = uikit::Application::shared().keyWindow())
    if (uikit::ViewController* controller = window->rootViewController())
      if (controller->isViewLoaded()) root = &controller->view();
  return DVACoveredRectOfFirstVisibleViewUnder(className, root);
}

// ---- identifiers ----

bool DVADigestUTF8String(std::optional<std::string_view> text, std::array<std::uint8_t, 16>* digest) {
  if (!text || !digest) return false;
  auto md5 = dva_MD5Data(*text);  // all of the text's UTF-8 bytes
  // The caller's array is written only on success and keeps its old content otherwise.
  if (!md5) return false;
  *digest = *md5;
  return true;
}

DVAGestureIdUtil& DVAGestureIdUtil::sharedInstance() {
  // A function-local static is made exactly once even when threads race to it.
  static DVAGestureIdUtil* shared = new DVAGestureIdUtil(DVADevice::sharedInstance(), foundation::UserDefaults::standard());
  return *shared;
}

DVAGestureIdUtil::DVAGestureIdUtil(DVADevice& device, foundation::UserDefaults& userDefaults)
    : device_(device), userDefaults_(userDefaults) {}

std::string DVAGestureIdUtil::osVersion() const { return device_.systemVersion(); }

void DVAGestureIdUtil::getOSMajorMinorBugFix(std::int32_t* major, std::int32_t* minor, std::int32_t* bugFix) const {
  auto v = device_.operatingSystemVersion();
  // Parts too large for 32 bits stop at the limit instead of wrapping to a misleading, perhaps
  // negative, number.
  auto narrow = [](std::int64_t n) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  if (major) *major = narrow(v[0]);
  if (minor) *minor = narrow(v[1]);
  if (bugFix) *bugFix = narrow(v[2]);
}

bool DVAGestureIdUtil::isOSAtLeastMajorMinorBug(std::int32_t major, std::int32_t minor, std::int32_t bug) const {
  return device_.isOSAtLeastMajorMinorPatch(major, minor, bug);
}

void DVAGestureIdUtil::getOSMajorMinorBugFixShared(std::int32_t* major, std::int32_t* minor, std::int32_t* bugFix) {
  sharedInstance().getOSMajorMinorBugFix(major, minor, bugFix);
}

bool DVAGestureIdUtil::isOSAtLeastMajorMinorBugShared(std::int32_t major, std::int32_t minor, std::int32_t bug) {
  return sharedInstance().isOSAtLeastMajorMinorBug(major, minor, bug);
}

std::string DVAGestureIdUtil::deviceIdentifier() const {
  if (isOSAtLeastMajorMinorBug(6, 0, 0)) {
    // Empty while ad tracking is limited, which reads as the all-zero identifier.
    std::string id = device_.advertisingIdentifier();
    // The substitute is still a well-formed UUID, so uuidBytes can read it and the triple keeps an
    // identifier.
    return id.empty() ? kZeroUUID : id;
  }
  // A stored value that is missing, not a string or empty falls through to a new UUID, which then
  // overwrites it.
  if (auto stored = userDefaults_.object(kAppIdKey))
    if (auto s = stored->get<std::string>(); s && !s->empty()) return *s;
  std::string id = foundation::randomUUID(true);
  userDefaults_.set(kAppIdKey, id);
  return id;
}

std::int32_t DVAGestureIdUtil::deviceIdentifierType() const {
  // Must use the same version test as deviceIdentifier, because the type decides how that text is
  // encoded.
  return isOSAtLeastMajorMinorBug(6, 0, 0) ? kDVAIdentifierTypeAdvertising : kDVAIdentifierTypeGenerated;
}

bool DVAGestureIdUtil::deviceOptedOut() const {
  return isOSAtLeastMajorMinorBug(6, 0, 0) && device_.limitAdTracking();
}

DVAIdentifierTriple DVAIdentifierTripleFor(std::int32_t type, bool optedOut, const std::optional<std::string>& identifier) {
  DVAIdentifierTriple triple;
  triple.type = type;
  triple.optedOut = optedOut;
  if (type == kDVAIdentifierTypeAsIs) {
    triple.identifier = identifier;
  } else if (type == kDVAIdentifierTypeAdvertising) {
    // Text that is not a UUID leaves the identifier unset, while the type and opt-out state are
    // still filled in.
    if (identifier)
      if (auto bytes = uuidBytes(*identifier)) triple.identifier = DVAWebSafeBase64Encode(bytes->data(), 16);
  } else {
    std::array<std::uint8_t, 16> digest{};
    if (identifier && DVADigestUTF8String(*identifier, &digest))
      triple.identifier = DVAWebSafeBase64Encode(digest.data(), 16);
  }
  return triple;
}

DVAIdentifierTriple DVAAdvertisingIdentifierTriple(const DVAGestureIdUtil& util) {
  return DVAIdentifierTripleFor(util.deviceIdentifierType(), util.deviceOptedOut(), util.deviceIdentifier());
}

DVAIdentifierTriple DVAAdvertisingIdentifierTriple() {
  return DVAAdvertisingIdentifierTriple(DVAGestureIdUtil::sharedInstance());
}

}  // namespace brimvale::ads
