#pragma once
// Mail and message composers. On the desktop a composition becomes a "mailto:" or "sms:" URL for
// the desktop's default handler (a mail client, a messaging app), which shows its own compose
// window where the user sends or cancels; without a handler nothing can be composed. Tests
// replace the composers with a recording fake. Main thread.
#include <optional>
#include <string>
#include <vector>

namespace brimvale::messageui {

struct MailComposition {
  std::vector<std::string> to, cc, bcc;
  std::optional<std::string> subject;
  std::optional<std::string> body;  // plain text
  // "mailto:TO?cc=..&bcc=..&subject=..&body=.." with every part percent-escaped.
  std::string mailtoURL() const;
};

struct MessageComposition {
  std::vector<std::string> recipients;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  // "sms:R1,R2?body=.." (and "subject" when set), every part percent-escaped.
  std::string smsURL() const;
};

class Composers {
public:
  virtual ~Composers() = default;
  virtual bool canSendMail() const = 0;
  virtual bool canSendText() const = 0;
  // False when nothing took the composition.
  virtual bool composeMail(const MailComposition& mail) = 0;
  virtual bool composeMessage(const MessageComposition& message) = 0;

  // The desktop's handlers.
  static Composers& desktop();
};

}  // namespace brimvale::messageui
