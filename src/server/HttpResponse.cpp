/*
 * Builds responses and renders them into a status, header fields and body bytes. The factories fix
 * a kind and fill the members that kind uses; the accessors later branch on the same kind to know
 * which members hold something. Structured bodies stay as values until bodyText serialises them,
 * so the work is repeated on each request for the bytes or the length. File bodies are held as an
 * open descriptor behind a shared pointer and read when the bytes are wanted. Serialisation
 * problems do not throw from the JSON and property-list helpers' own checks; they come back as
 * text that becomes the body.
 */
#include "server/HttpResponse.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "foundation/ValueJson.h"

namespace brimvale::server {

namespace {

using foundation::Value;

// Opens the page that bodyText closes with "</body></html>"; the two must stay matched.
const std::string kHtmlPrefix = "<html><meta charset=\"UTF-8\"><body>";
// Sent as the body itself when a value cannot be serialised; the response is still of kind OK, so
// its status stays 200.
const std::string kInvalidObject = "Invalid object to serialise.";

// ---- JSON ----

std::string jsonText(const Value& object) {
  // Only an array or a dictionary may stand at the top.
  if (!(object.is<foundation::Array>() || object.is<foundation::Dictionary>()) ||
      !foundation::hasJsonForm(object))
    return kInvalidObject;
  // dump can still throw, for instance on a string that is not valid UTF-8, so the failure is
  // turned into body text here.
  try {
    return nlohmann::ordered_json(object).dump(2);
  } catch (const std::exception& e) {
    return std::string("Serialisation error: ") + e.what();
  }
}

// ---- property list ----

bool isValidPlistValue(const Value& value) {
  // One null at any depth refuses the whole object, since a property list has no null. Arrays and
  // dictionaries are searched recursively; other values pass.
  if (value.isNull()) return false;
  if (const foundation::Array* a = value.get<foundation::Array>()) {
    for (const Value& v : *a)
      if (!isValidPlistValue(v)) return false;
  }
  if (const foundation::Dictionary* d = value.get<foundation::Dictionary>()) {
    for (const auto& [k, v] : *d)
      if (!isValidPlistValue(v)) return false;
  }
  return true;
}

// Builds a node tree that the caller owns. Arrays and dictionaries take over the nodes added to
// them, so freeing the root frees the whole tree.
plist_t toPlist(const Value& value) {
  if (const std::string* s = value.get<std::string>()) return plist_new_string(s->c_str());
  if (const std::int64_t* i = value.get<std::int64_t>())
    return plist_new_uint(static_cast<std::uint64_t>(*i));
  if (const double* d = value.get<double>()) return plist_new_real(*d);
  if (const bool* b = value.get<bool>()) return plist_new_bool(*b ? 1 : 0);
  if (const foundation::Data* data = value.get<foundation::Data>())
    return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
  if (const foundation::Date* date = value.get<foundation::Date>()) {
    // Property-list dates count from 2001-01-01 00:00:00 UTC.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(date->time_since_epoch())
                      .count() -
                  978307200LL * 1000000;
    // Division truncates toward zero, so a time before 2001 can leave a negative remainder. For
    // -1500000 it gives -1 and -500000, which become -2 seconds and 500000 microseconds, still
    // -1.5 seconds in total.
    auto seconds = micros / 1000000, rest = micros % 1000000;
    if (rest < 0) {
      rest += 1000000;
      --seconds;
    }
    return plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(rest));
  }
  if (const foundation::Array* a = value.get<foundation::Array>()) {
    plist_t out = plist_new_array();
    for (const Value& v : *a) plist_array_append_item(out, toPlist(v));
    return out;
  }
  if (const foundation::Dictionary* d = value.get<foundation::Dictionary>()) {
    plist_t out = plist_new_dict();
    for (const auto& [k, v] : *d) plist_dict_set_item(out, k.c_str(), toPlist(v));
    return out;
  }
  // Reached by a value of none of the types above, null among them; plistText refuses nulls before
  // it calls this.
  return nullptr;
}

std::string plistText(const Value& object) {
  // Must run before toPlist, which would give a null node for a null value.
  if (!isValidPlistValue(object)) return kInvalidObject;
  plist_t root = toPlist(object);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  // The XML is in a buffer of its own, so the tree can go before the text is copied. That buffer
  // is released through the library that allocated it.
  plist_free(root);
  if (xml == nullptr) return "Serialisation error: the property list could not be written";
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

struct Status {
  int code;
  const char* reason;
};

// Status line parts for the kinds with a fixed status. RAW carries its own, so numericStatus and
// reasonPhrase test for it first and do not reach the 0 fallback.
Status plainStatus(HttpResponse::Kind kind) {
  switch (kind) {
    case HttpResponse::Kind::OK: return {200, "OK"};
    case HttpResponse::Kind::Created: return {201, "Created"};
    case HttpResponse::Kind::Accepted: return {202, "Accepted"};
    case HttpResponse::Kind::MovedPermanently: return {301, "Moved Permanently"};
    case HttpResponse::Kind::BadRequest: return {400, "Bad Request"};
    case HttpResponse::Kind::Unauthorized: return {401, "Unauthorized"};
    case HttpResponse::Kind::Forbidden: return {403, "Forbidden"};
    case HttpResponse::Kind::NotFound: return {404, "Not Found"};
    case HttpResponse::Kind::InternalServerError: return {500, "Internal Server Error"};
    case HttpResponse::Kind::RAW: break;
  }
  return {0, ""};
}

}  // namespace

const std::string& serverVersion() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::string version = "0.4.0";
  return version;
}

// ---- body ----

HttpResponseBody HttpResponseBody::JSON(Value object) { return {Kind::JSON, std::move(object)}; }
HttpResponseBody HttpResponseBody::XML(Value object) { return {Kind::XML, std::move(object)}; }
HttpResponseBody HttpResponseBody::PLIST(Value object) { return {Kind::PLIST, std::move(object)}; }
HttpResponseBody HttpResponseBody::HTML(std::string text) { return {Kind::HTML, std::move(text)}; }
HttpResponseBody HttpResponseBody::STRING(std::string text) {
  return {Kind::STRING, std::move(text)};
}

// The kind decides which payload alternative is read, and std::get throws on a mismatch. The
// factories above keep the two paired: Value for JSON, XML and PLIST, a string for HTML and
// STRING.
std::string HttpResponseBody::bodyText() const {
  switch (kind_) {
    case Kind::JSON: return jsonText(std::get<Value>(payload_));
    case Kind::XML: return "XML serialization not supported.";
    case Kind::PLIST: return plistText(std::get<Value>(payload_));
    // The text goes in unescaped because it is markup; whoever builds it has to escape any data in
    // it, as directoryListing does with file names.
    case Kind::HTML: return kHtmlPrefix + std::get<std::string>(payload_) + "</body></html>";
    case Kind::STRING: return std::get<std::string>(payload_);
  }
  return {};
}

std::optional<std::string> HttpResponseBody::contentType() const {
  switch (kind_) {
    case Kind::JSON: return "application/json";
    case Kind::XML:
    case Kind::PLIST: return "application/xml";
    case Kind::HTML: return "text/html";
    // Without a type, headerFields leaves "Content-Type" out for plain strings.
    case Kind::STRING: return std::nullopt;
  }
  return std::nullopt;
}

// ---- file content ----

FileContent::~FileContent() {
  // This object owns the descriptor. Responses share it through a shared_ptr, so it is closed when
  // the last holder goes.
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<Bytes> FileContent::readAll() const {
  // Sized from the length recorded at creation, not from the file's current length, so bytes
  // appended since then are not read.
  Bytes bytes(static_cast<std::size_t>(size_));
  std::size_t have = 0;
  while (have < bytes.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so the same shared
    // content can be read again from the start.
    ssize_t n = ::pread(descriptor_, bytes.data() + have, bytes.size() - have,
                        static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file is now shorter than recorded. That fails like a read error, so a caller
    // never gets a partly filled buffer.
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return bytes;
}

// ---- response ----

HttpResponse HttpResponse::OK(HttpResponseBody body) {
  HttpResponse r(Kind::OK);
  r.body_ = std::move(body);
  return r;
}
HttpResponse HttpResponse::Created() { return HttpResponse(Kind::Created); }
HttpResponse HttpResponse::Accepted() { return HttpResponse(Kind::Accepted); }
HttpResponse HttpResponse::MovedPermanently(std::string url) {
  HttpResponse r(Kind::MovedPermanently);
  // text_ has two uses: the redirect target here, and the reason phrase in a RAW response.
  r.text_ = std::move(url);
  return r;
}
HttpResponse HttpResponse::BadRequest() { return HttpResponse(Kind::BadRequest); }
HttpResponse HttpResponse::Unauthorized() { return HttpResponse(Kind::Unauthorized); }
HttpResponse HttpResponse::Forbidden() { return HttpResponse(Kind::Forbidden); }
HttpResponse HttpResponse::NotFound() { return HttpResponse(Kind::NotFound); }
HttpResponse HttpResponse::InternalServerError() {
  return HttpResponse(Kind::InternalServerError);
}

// Status, reason and headers are stored unchecked. Absent headers add nothing to the fields, and
// an absent body counts as length 0.
HttpResponse HttpResponse::RAW(int status, std::string reason, std::optional<HeaderMap> headers,
                               std::optional<Bytes> body) {
  HttpResponse r(Kind::RAW);
  r.status_ = status;
  r.text_ = std::move(reason);
  r.rawHeaders_ = std::move(headers);
  r.rawBody_ = std::move(body);
  return r;
}

HttpResponse HttpResponse::RAW(int status, std::string reason, std::optional<HeaderMap> headers,
                               std::shared_ptr<const FileContent> file) {
  HttpResponse r(Kind::RAW);
  r.status_ = status;
  r.text_ = std::move(reason);
  r.rawHeaders_ = std::move(headers);
  // rawBody_ stays unset here. bodyBytes and bodyLength look at file_ first, and a null pointer
  // makes the response one without a body.
  r.file_ = std::move(file);
  return r;
}

int HttpResponse::numericStatus() const {
  return kind_ == Kind::RAW ? status_ : plainStatus(kind_).code;
}

std::string HttpResponse::reasonPhrase() const {
  return kind_ == Kind::RAW ? text_ : std::string(plainStatus(kind_).reason);
}

HeaderMap HttpResponse::headerFields() const {
  HeaderMap fields;
  fields["Server"] = "Lantern " + serverVersion();
  if (kind_ == Kind::RAW && rawHeaders_) {
    // Runs after "Server" is set, so a RAW response can replace it by giving a header of exactly
    // that name.
    for (const auto& [name, value] : *rawHeaders_) fields[name] = value;
  }
  if (kind_ == Kind::MovedPermanently) fields["Location"] = text_;
  if (kind_ == Kind::OK) {
    // Only OK responses have body_ filled, which is why the kind is tested before it is
    // dereferenced. A RAW response must bring its own content type.
    if (std::optional<std::string> type = body_->contentType()) fields["Content-Type"] = *type;
  }
  return fields;
}

// An empty optional means either that this kind has no body or that reading the file failed; the
// result alone does not tell which.
std::optional<Bytes> HttpResponse::bodyBytes() const {
  if (kind_ == Kind::OK) {
    std::string text = body_->bodyText();
    return Bytes(text.begin(), text.end());
  }
  if (kind_ == Kind::RAW) {
    if (file_) return file_->readAll();
    return rawBody_;
  }
  return std::nullopt;
}

std::uint64_t HttpResponse::bodyLength() const {
  // Serialises the whole body just to measure it, wrapper included: HTML of "hi" counts 34 + 2 +
  // 14 = 50 bytes.
  if (kind_ == Kind::OK) return body_->bodyText().size();
  if (kind_ == Kind::RAW) {
    // Uses the recorded size without reading the file, so it can give a length even where
    // bodyBytes then fails.
    if (file_) return file_->size();
    return rawBody_ ? rawBody_->size() : 0;
  }
  return 0;
}

}  // namespace brimvale::server
