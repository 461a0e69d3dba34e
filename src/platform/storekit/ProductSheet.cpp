#include "storekit/ProductSheet.h"

#include "dispatch/Dispatch.h"

namespace brimvale::storekit {

void UnavailableProductSheet::loadProduct(const std::string&, LoadCompletion done) {
  if (!done) return;
  // Completions come later, as a real load's would.
  dispatch::main().async([done = std::move(done)] { done(std::string(kProductSheetUnavailableMessage)); });
}

}  // namespace brimvale::storekit
