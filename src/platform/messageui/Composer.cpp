/*
 * Turns a mail or message composition into a URL and hands it to the application's openURL, whose
 * result becomes the compose call's own. Values are escaped before the separators are added, so a
 * raw ',', '?' or '&' in the finished URL is structure, not user text.
 */
#include "messageui/Composer.h"

#include <glib.h>

#include "uikit/Application.h"
#include "uikit/Device.h"

namespace brimvale::messageui {
namespace {

// "+" stays readable too, and FALSE has the bytes of non-ASCII characters escaped: "é" becomes
// "%C3%A9".
std::string escape(const std::string& text) {
  // Addresses keep "@" readable; everything that could end a field is escaped.
  char* escaped = g_uri_escape_string(text.c_str(), "@+", FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// A comma inside an item becomes "%2C", so {"a@x", "b,c"} gives "a@x,b%2Cc".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += escape(item);
  }
  return out;
}

// The first field finds the query empty and opens it with '?'; the value must arrive escaped.
void addField(std::string& query, const char* name, const std::string& value) {
  query += query.empty() ? '?' : '&';
  query += name;
  query += '=';
  query += value;
}

class DesktopComposers final : public Composers {
public:
  bool canSendMail() const override { return uikit::device::canOpenURL("mailto:"); }
  bool canSendText() const override { return uikit::device::canOpenURL("sms:"); }
  bool composeMail(const MailComposition& mail) override {
    return uikit::Application::shared().openURL(mail.mailtoURL());
  }
  bool composeMessage(const MessageComposition& message) override {
    return uikit::Application::shared().openURL(message.smsURL());
  }
};

}  // namespace

std::string MailComposition::mailtoURL() const {
  std::string query;
  if (!cc.empty()) addField(query, "cc", joined(cc));
  if (!bcc.empty()) addField(query, "bcc", joined(bcc));
  // A subject set to "" still adds "subject="; an unset one adds nothing.
  if (subject) addField(query, "subject", escape(*subject));
  if (body) addField(query, "body", escape(*body));
  return "mailto:" + joined(to) + query;
}

std::string MessageComposition::smsURL() const {
  std::string query;
  if (subject) addField(query, "subject", escape(*subject));
  if (body) addField(query, "body", escape(*body));
  return "sms:" + joined(recipients) + query;
}

Composers& Composers::desktop() {
  static DesktopComposers composers;
  return composers;
}

}  // namespace brimvale::messageui
