#pragma once
// The store's product page for one product, loaded first and then shown over the app. The
// desktop has no store, so its sheet never loads and never shows; tests use a scripted one.
// Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::storekit {

inline constexpr const char* kProductSheetUnavailableMessage = "The store is not available on this desktop.";

class ProductSheet {
public:
  virtual ~ProductSheet() = default;
  // `done` runs once, later, with nothing on success or the reason the product did not load.
  using LoadCompletion = std::function<void(const std::optional<std::string>& error)>;
  virtual void loadProduct(const std::string& productIdentifier, LoadCompletion done) = 0;
  // Shows the sheet; false when it cannot be shown.
  virtual bool present() = 0;
  virtual void dismiss() = 0;
  virtual bool isPresented() const = 0;
};

using ProductSheetFactory = std::function<std::unique_ptr<ProductSheet>()>;

// The desktop's answer: every load fails with kProductSheetUnavailableMessage.
class UnavailableProductSheet final : public ProductSheet {
public:
  void loadProduct(const std::string& productIdentifier, LoadCompletion done) override;
  bool present() override { return false; }
  void dismiss() override {}
  bool isPresented() const override { return false; }
};

}  // namespace brimvale::storekit
