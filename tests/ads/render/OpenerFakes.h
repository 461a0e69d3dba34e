#pragma once
// Recording stand-ins for the desktop services the opener uses: the composers and the store's
// product sheet.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messageui/Composer.h"
#include "storekit/ProductSheet.h"

namespace brimvale::ads::testing {

// Records each composition as the URL the desktop would get.
struct FakeComposers : messageui::Composers {
  bool canSendMail() const override { return mail; }
  bool canSendText() const override { return text; }
  bool composeMail(const messageui::MailComposition& m) override {
    mails.push_back(m);
    if (log) log->push_back(m.mailtoURL());
    return accept;
  }
  bool composeMessage(const messageui::MessageComposition& m) override {
    messages.push_back(m);
    if (log) log->push_back(m.smsURL());
    return accept;
  }
  bool mail = true, text = true, accept = true;
  std::vector<messageui::MailComposition> mails;
  std::vector<messageui::MessageComposition> messages;
  std::vector<std::string>* log = nullptr;
};

// A product sheet whose load the test finishes by hand.
struct FakeProductSheet : storekit::ProductSheet {
  struct Script {
    // Before `pending`: a pending completion may hold the last reference to a sheet, whose
    // destructor takes itself out of this list.
    std::vector<FakeProductSheet*> sheets;
    std::vector<std::string> loads;  // product IDs asked for, across sheets
    std::vector<LoadCompletion> pending;
    bool canPresent = true;
    int presented = 0, dismissed = 0;
  };
  explicit FakeProductSheet(Script& script) : script(script) { script.sheets.push_back(this); }
  ~FakeProductSheet() override { std::erase(script.sheets, this); }
  void loadProduct(const std::string& id, LoadCompletion done) override {
    script.loads.push_back(id);
    script.pending.push_back(std::move(done));
  }
  bool present() override {
    if (!script.canPresent) return false;
    ++script.presented;
    shown = true;
    return true;
  }
  void dismiss() override {
    ++script.dismissed;
    shown = false;
  }
  bool isPresented() const override { return shown; }
  static storekit::ProductSheetFactory factory(Script& script) {
    return [&script] { return std::make_unique<FakeProductSheet>(script); };
  }
  // Ends the oldest pending load.
  static void finish(Script& script, std::optional<std::string> error) {
    auto done = std::move(script.pending.front());
    script.pending.erase(script.pending.begin());
    done(error);
  }
  Script& script;
  bool shown = false;
};

}  // namespace brimvale::ads::testing
