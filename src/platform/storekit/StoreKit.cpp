/*
 * Parses and prints exact decimal amounts, and answers payment and product requests on a system
 * without a store. A payment becomes a failed transaction that goes through the shared notify path
 * to the main thread, while a product request is answered with an error from a background queue.
 * The observer list is the state shared between threads; its mutex is held only while the list is
 * read or changed, not while observers run.
 */
#include "storekit/StoreKit.h"

#include <algorithm>
#include <limits>

#include "dispatch/Dispatch.h"

namespace brimvale::storekit {
namespace {

// 10^18 is the largest power of ten that fits in std::int64_t, so powerOfTen() cannot overflow
// within this limit.
constexpr unsigned kMostDecimals = 18;

std::int64_t powerOfTen(unsigned n) {
  std::int64_t p = 1;
  while (n--) p *= 10;
  return p;
}

}  // namespace

Decimal::Decimal(std::int64_t units, unsigned scale) : units_(units), scale_(std::min(scale, kMostDecimals)) {}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || fraction.size() > kMostDecimals)
    return std::nullopt;
  // The 128-bit accumulator lets one more digit be appended before the range check, so the
  // overflow is seen rather than wrapped. "12.50" gives units 1250 and scale 2; the trailing zero
  // is kept in the scale.
  __int128 units = 0;
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      units = units * 10 + (c - '0');
      if (units > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    }
  }
  return Decimal(static_cast<std::int64_t>(negative ? -units : units), static_cast<unsigned>(fraction.size()));
}

std::string Decimal::floorText(unsigned decimals) const {
  decimals = std::min(decimals, kMostDecimals);
  __int128 units = units_;
  unsigned scale = scale_;
  if (scale > decimals) {
    std::int64_t divisor = powerOfTen(scale - decimals);
    __int128 quotient = units / divisor;
    // Division truncates toward zero, so a negative amount with a remainder needs one step down:
    // -1.25 to one decimal is -125 / 10 = -12, then -13, printed as "-1.3".
    if (units % divisor != 0 && units < 0) --quotient;  // toward negative infinity
    units = quotient;
    scale = decimals;
  }
  bool negative = units < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-units) : static_cast<unsigned __int128>(units);
  std::string digits;
  // Digits come out lowest first, and zeros are then added until at least one stands before the
  // point: 5 at scale 2 becomes "005", which splits into "0" and "05".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude > 0);
  while (digits.size() <= scale) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  std::string whole = digits.substr(0, digits.size() - scale);
  std::string fraction = digits.substr(digits.size() - scale);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = negative ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

PaymentQueue& PaymentQueue::defaultQueue() {
  // Never deleted, so blocks still queued with a pointer to this queue stay valid through process
  // exit.
  static auto* queue = new UnavailablePaymentQueue();
  return *queue;
}

void PaymentQueue::addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  for (const auto& o : observers_)
    if (o.lock() == observer) return;
  observers_.push_back(observer);
}

void PaymentQueue::removeTransactionObserver(const PaymentTransactionObserver* observer) {
  std::lock_guard lock(mutex_);
  // Entries whose observer has died are swept out here as well.
  std::erase_if(observers_, [observer](const std::weak_ptr<PaymentTransactionObserver>& o) {
    auto locked = o.lock();
    return !locked || locked.get() == observer;
  });
}

std::size_t PaymentQueue::observerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(),
                                                [](const auto& o) { return !o.expired(); }));
}

void PaymentQueue::notifyUpdatedTransactions(std::vector<PaymentTransaction> transactions) {
  std::vector<std::weak_ptr<PaymentTransactionObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    // Observers are called from this copy without the lock, so a callback may add or remove
    // observers without deadlocking on the mutex.
    observers = observers_;
  }
  dispatch::main().async([this, observers = std::move(observers), transactions = std::move(transactions)] {
    for (const auto& weak : observers)
      if (auto observer = weak.lock()) observer->paymentQueueUpdatedTransactions(*this, transactions);
  });
}

void UnavailablePaymentQueue::addPayment(const Payment& payment) {
  PaymentTransaction failed;
  failed.transactionState = PaymentTransactionState::Failed;
  failed.payment = payment;
  failed.errorCode = kPaymentErrorNotAllowed;
  notifyUpdatedTransactions({failed});
}

ProductCatalogue& ProductCatalogue::defaultCatalogue() {
  static auto* catalogue = new UnavailableProductCatalogue();
  return *catalogue;
}

void UnavailableProductCatalogue::requestProducts(const std::set<std::string>&, Completion completion) {
  if (!completion) return;
  dispatch::global().async([completion = std::move(completion)] { completion({}, kStoreUnavailableMessage); });
}

}  // namespace brimvale::storekit
