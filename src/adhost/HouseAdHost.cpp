/*
 * Serves a bundle's own ads from a local HTTP server, as both the ad decision and the creative
 * endpoint. The manifest is read once, at construction, into a list that request handlers
 * afterwards only read; a bad entry loses that entry, not the others. A decide call turns the
 * client's JSON parameters into a creative URL on this same host; the creative handler parses that
 * query back, filters the list and takes turns among the matches. The query keys written by one
 * and read by the other must therefore change together. Routes are added once, on the first start,
 * each wrapped so that a hook can answer first.
 */
#include "adhost/HouseAdHost.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/Log.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "foundation/ValueJson.h"
#include "server/HttpHandlers.h"

namespace brimvale::adhost {

namespace fs = std::filesystem;
using foundation::Dictionary;
using foundation::Value;
using server::HttpRequest;
using server::HttpResponse;

namespace {

// A manifest is a few lines; anything this large is not one.
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;

// Takes a lookup result directly, so a missing key (null) and a value not held as an integer both
// give nothing. The upper bound of 100000 also keeps the cast to int from losing digits.
std::optional<int> positiveInt(const Value* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->get<std::int64_t>(); i && *i > 0 && *i <= 100000) return static_cast<int>(*i);
  return std::nullopt;
}

// Missing, not a string and empty all come back as null, so callers need one test. The pointer
// points into the dictionary and is good only while that lives.
const std::string* stringIn(const Dictionary& dictionary, const char* key) {
  const auto* s = foundation::lookupAs<std::string>(dictionary, key);
  return s && !s->empty() ? s : nullptr;
}

// The whole text must be a non-negative decimal: "50" gives 50 and "0" gives 0, while "", "-5",
// "50px", " 50" and a value too large for int give nothing.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// "320x50" → {320, 50}.
std::optional<std::pair<int, int>> sizeFromText(std::string_view text) {
  // Splits at the first 'x' only, so "320x50x2" leaves "50x2" as the height, which number()
  // refuses.
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = number(text.substr(0, x));
  auto h = number(text.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return std::pair{*w, *h};
}

// Goes by the file name's extension alone, in any letter case; an unlisted or absent extension is
// served as plain bytes.
std::string contentTypeFor(const fs::path& file) {
  std::string extension = foundation::text::toLower(file.extension().string());
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

// The server's file handler (it refuses "..", links and NUL bytes that leave the folder) with a
// content type added, since web views take a page without one for text.
HttpResponse fileFrom(const fs::path& folder, const std::string& relative) {
  // The file handler takes its path from the first captured group of a routed request, so one is
  // made up here holding nothing else.
  HttpRequest routed;
  routed.capturedUrlGroups = {relative};
  HttpResponse response = server::HttpHandlers::fileServer(folder.string())(routed);
  // Refusals and misses pass through unchanged, keeping the file handler's own status.
  if (response.numericStatus() != 200 || !response.fileBody()) return response;
  return HttpResponse::RAW(200, "OK", server::HeaderMap{{"Content-Type", contentTypeFor(relative)}},
                           response.fileBody());
}

HttpResponse noContent() { return HttpResponse::RAW(204, "No Content"); }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, or it would match at every position and
// the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Both quote characters are escaped, so the result fits an attribute quoted either way.
std::string escapeHtmlAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Checks one manifest entry and stops at the first fault, which it describes in `problem` for
// load() to report. Nothing of a faulty entry is kept, not even when only one of its headers is
// wrong.
std::optional<HouseCreative> creativeFrom(const Value& entry, std::string& problem) {
  const auto* d = entry.get<Dictionary>();
  if (!d) {
    problem = "not an object";
    return std::nullopt;
  }
  HouseCreative c;
  const std::string* id = stringIn(*d, "id");
  const std::string* format = stringIn(*d, "format");
  const std::string* file = stringIn(*d, "file");
  auto width = positiveInt(foundation::lookup(*d, "width"));
  auto height = positiveInt(foundation::lookup(*d, "height"));
  if (!id || !file) {
    problem = "no \"id\" or \"file\"";
    return std::nullopt;
  }
  if (!format || (*format != "banner" && *format != "interstitial" && *format != "native")) {
    problem = "\"format\" is neither \"banner\", \"interstitial\" nor \"native\"";
    return std::nullopt;
  }
  if (*format == "native") {
    // A native creative is a response for one template: 1 content, 2 app install, 3 custom.
    auto number = positiveInt(foundation::lookup(*d, "template"));
    // positiveInt() has already ruled out zero and negatives, so only the upper end is left to
    // test.
    if (!number || *number > 3) {
      problem = "a native creative needs a \"template\" of 1, 2 or 3";
      return std::nullopt;
    }
    c.nativeTemplate = *number;
  } else if (!width || !height) {
    problem = "\"width\" and \"height\" must be positive whole numbers";
    return std::nullopt;
  }
  c.id = *id;
  c.format = *format;
  c.file = *file;
  // Only a native creative can get here without a size; its zeros are harmless because
  // fittingCreatives() compares sizes for banners alone.
  c.width = width.value_or(0);
  c.height = height.value_or(0);
  if (const Value* headers = foundation::lookup(*d, "headers")) {
    const auto* h = headers->get<Dictionary>();
    if (!h) {
      problem = "\"headers\" is not an object";
      return std::nullopt;
    }
    for (const auto& [name, value] : *h) {
      const auto* text = value.get<std::string>();
      // Only the ad headers, and nothing that could end the header line.
      if (!foundation::text::toLower(name).starts_with("x-vaza-") || !text ||
          text->find_first_of("\r\n") != std::string::npos || name.find_first_of(": \r\n") != std::string::npos) {
        problem = "header \"" + name + "\" is not an \"x-vaza-\" header with a one-line text value";
        return std::nullopt;
      }
      // Stored in lower case, the spelling creative() uses for its own "x-vaza-ad-format", so that
      // a manifest header of that name replaces it instead of standing beside it.
      c.headers.emplace_back(foundation::text::toLower(name), *text);
    }
  }
  return c;
}

}  // namespace

// Does not throw for a bad manifest: what went wrong is collected as text and whatever was usable
// is returned.
HouseAds HouseAds::load(const fs::path& adsFolder) {
  HouseAds ads;
  fs::path manifest = adsFolder / "manifest.json";
  std::error_code ec;
  // A bundle without a manifest is a normal case and leaves no problem behind. The error-code form
  // also answers false when the path cannot be examined.
  if (!fs::exists(manifest, ec)) return ads;
  auto size = fs::file_size(manifest, ec);
  if (ec || size > kMaxManifestBytes) {
    ads.problems.push_back(manifest.string() + ": cannot be read or is too large");
    return ads;
  }
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  std::optional<Value> root = foundation::valueFromJsonText(text.str(), 32, &why);
  // `top` and `list` point into `root`, which must stay alive until the loop below has copied the
  // creatives out.
  const Dictionary* top = root ? root->get<Dictionary>() : nullptr;
  const foundation::Array* list = nullptr;
  if (top) list = foundation::lookupAs<foundation::Array>(*top, "creatives");
  // Catches three cases at once: text that is not JSON, a root that is not an object, and no
  // "creatives" array. The parser's reason is appended when it gave one.
  if (!list) {
    ads.problems.push_back(manifest.string() + ": not an object with a \"creatives\" list" +
                           (why.empty() ? "" : " (" + why + ")"));
    return ads;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string problem;
    if (auto creative = creativeFrom((*list)[i], problem)) {
      ads.creatives.push_back(std::move(*creative));
    } else {
      // Entries are counted from 1 in the message, so the first one in the list is "creative 1".
      ads.problems.push_back(manifest.string() + ": creative " + std::to_string(i + 1) + " left out: " + problem);
    }
  }
  return ads;
}

// The result points into `ads`, so that vector must outlive it and must not be changed meanwhile.
// An interstitial fits by format alone, and a native request naming no templates takes any native
// creative.
std::vector<const HouseCreative*> fittingCreatives(const std::vector<HouseCreative>& ads,
                                                   const CreativeQuery& query) {
  std::vector<const HouseCreative*> out;
  for (const HouseCreative& c : ads) {
    if (c.format != query.format) continue;
    bool fits = true;
    if (c.format == "native" && !query.templates.empty()) {
      fits = std::find(query.templates.begin(), query.templates.end(), c.nativeTemplate) != query.templates.end();
    }
    if (c.format == "banner") {
      // Listed sizes take precedence over the frame and must match exactly: for 320x50 and
      // 300x250, a 300x50 creative does not fit. With only a frame, smaller is fine: a 320x50
      // creative fits 728x90 but not 320x40.
      if (!query.sizes.empty()) {
        fits = false;
        for (auto [w, h] : query.sizes) fits = fits || (w == c.width && h == c.height);
      } else if (query.width > 0 && query.height > 0) {
        fits = c.width <= query.width && c.height <= query.height;
      }
    }
    if (fits) out.push_back(&c);
  }
  return out;
}

// The manifest is loaded from options_, not from the moved-from parameter; this relies on options_
// being declared before ads_. Problems are only logged, so a host with no usable ads still starts
// and answers "no fill".
HouseAdHost::HouseAdHost(Options options) : options_(std::move(options)), ads_(HouseAds::load(options_.adsFolder)) {
  for (const std::string& problem : ads_.problems) foundation::log::error("brimvale: house ads: " + problem);
}

// The handlers hold `this`, so the server is stopped before any member goes away; rotation_ is
// declared after server_ and would otherwise be destroyed first.
HouseAdHost::~HouseAdHost() { stop(); }

// The order of the calls matters, because patterns overlap: the final "^" matches every path, and
// the general static pattern also matches the MRAID script names, so the narrower ones come first.
void HouseAdHost::addRoutes() {
  // Only the ad client's reports and the core page's decide calls carry bodies; every other path
  // refuses one unread. A test host's hook sees every request and may want any body.
  const bool hooked = static_cast<bool>(hook_);
  // With a hook installed, the route's own choice is overridden and the body is read.
  auto body = [hooked](server::RequestBody own) { return hooked ? server::RequestBody::Read : own; };
  const auto read = server::RequestBody::Read, refused = server::RequestBody::Refused;
  auto add = [&](std::string_view pattern, server::HttpHandler handler, server::RequestBody own) {
    server_.addRoute(pattern, wrap(std::move(handler)), body(own));
  };
  auto ack = [](const HttpRequest&) { return noContent(); };
  auto addAck = [&](std::string_view pattern) {
    server_.addRoute(pattern, wrap(ack), read, hooked ? 0 : kMaxAcknowledgedBodyBytes);
  };
  // The three MRAID implementation scripts are one script that knows its kind.
  add(
      "^/vzs/static/native/mraid/v2/mraid_app_(banner|interstitial|expanded_banner)\\.js$",
      [folder = options_.pageFolder / "vzs" / "static" / "native" / "mraid" / "v2"](const HttpRequest& r) {
        // One stored script serves three URLs: a request for mraid_app_banner.js captures
        // "banner", which then replaces each "{{kind}}" in the text.
        HttpResponse file = fileFrom(folder, "mraid_app.js");
        std::optional<server::Bytes> bytes = file.fileBody() ? file.fileBody()->readAll() : std::nullopt;
        if (!bytes || r.capturedUrlGroups.empty()) return HttpResponse::NotFound();
        std::string script = replaceAll(std::string(bytes->begin(), bytes->end()), "{{kind}}", r.capturedUrlGroups.front());
        return HttpResponse::RAW(200, "OK", server::HeaderMap{{"Content-Type", "text/javascript; charset=utf-8"}},
                                 server::Bytes(script.begin(), script.end()));
      },
      refused);
  add(
      "^/vzs/static/(.+)$", [folder = options_.pageFolder / "vzs" / "static"](const HttpRequest& r) {
        return fileFrom(folder, r.capturedUrlGroups.empty() ? std::string() : r.capturedUrlGroups.front());
      },
      refused);
  add(
      "^/vzs/constants$", [this](const HttpRequest&) {
        // Built anew for each request, since the URLs inside contain the port, which is known only
        // once the server is listening.
        return HttpResponse::OK(server::HttpResponseBody::JSON(Value(constants())));
      },
      refused);
  add(
      "^/vzs/decide$", [this](const HttpRequest& r) { return decideResponse(r); }, read);
  add(
      "^/vzs/creative$", [this](const HttpRequest& r) { return creative(r); }, refused);
  add(
      "^/vzs/house/(.+)$", [folder = options_.adsFolder](const HttpRequest& r) {
        return fileFrom(folder, r.capturedUrlGroups.empty() ? std::string() : r.capturedUrlGroups.front());
      },
      refused);
  addAck("^/vzs/track/[^/]+$");
  addAck("^/vzs/ping$");
  addAck("^/ltr$");
  addAck("^/s/reportAd$");
  // Has no end anchor, unlike the other report patterns, so anything below /vazad/ is
  // acknowledged.
  addAck("^/vazad/");
  // Last, so a hook also sees the paths this host does not serve.
  add(
      "^", [](const HttpRequest&) { return HttpResponse::NotFound(); }, refused);
}

void HouseAdHost::start() {
  // Routes survive a stop, so a restart must not add them twice. Whether bodies are read is
  // settled here too: a hook set later would be called, but the routes would still refuse or limit
  // bodies as before.
  if (!routesAdded_) {
    addRoutes();
    routesAdded_ = true;
  }
  server_.startServer(0);
}

void HouseAdHost::stop() { server_.stopServer(); }

std::string HouseAdHost::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

// For /opt/game/bin/app this tries /opt/game/bin/adhost, then /opt/game/adhost. When neither is a
// folder it still returns the first path, so the result may not exist. If the executable's link
// cannot be read, the current folder takes its place.
fs::path HouseAdHost::defaultPageFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path exeDir = ec ? fs::current_path(ec) : exe.parent_path();
  for (const fs::path& candidate : {exeDir / "adhost", exeDir.parent_path() / "adhost"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return exeDir / "adhost";
}

// The hook is looked up on each request, not when the route is added. An empty answer from it
// falls through to the route's own handler.
server::HttpHandler HouseAdHost::wrap(server::HttpHandler handler) {
  return [this, handler = std::move(handler)](const HttpRequest& request) {
    if (hook_) {
      auto reference = foundation::Url::parseReference(request.url);
      // Falls back in steps: the decoded path, the path as sent if it cannot be decoded, and the
      // whole request URL if that cannot be parsed.
      std::string path = reference ? reference->decodedPath().value_or(reference->path) : request.url;
      if (std::optional<HttpResponse> answer = hook_(request, path)) return std::move(*answer);
    }
    return handler(request);
  };
}

// Every value is a string, including the numbers and flags; "refresh_intervals" is itself JSON
// text inside a string.
Dictionary HouseAdHost::constants() const {
  return Dictionary{
      {"bad_ad_report_path", baseURL() + "/s/reportAd"},
      {"mraid_disable_redirect", "0"},
      {"mraid_banner_path", baseURL() + "/vzs/static/native/mraid/v2/mraid_app_banner.js"},
      {"mraid_interstitial_path", baseURL() + "/vzs/static/native/mraid/v2/mraid_app_interstitial.js"},
      {"mraid_expanded_banner_path", baseURL() + "/vzs/static/native/mraid/v2/mraid_app_expanded_banner.js"},
      {"radivi_vazu_unload_cache_size", "3"},
      {"use_new_web_views_for_radivi_vazu", "0"},
      // No blank ad views kept ready ("web_view_cache_max_capacity"): measured with the banner
      // benchmark, a banner that reuses a kept view loads slower than one in a new view.
      {"refresh_intervals", R"({"radivi_vazu_sampling_interval":0.4,"swipe_to_view_sampling_interval":0})"},
  };
}

// Chooses no ad, only writes the request as a query for creative(). For example,
// {"format":"320x50_mb"} without "sz" becomes "format=banner&sz=320x50". Any format other than
// "interstitial_mb" counts as a banner, unless native templates are named, which override both.
Value HouseAdHost::decide(const Value& parameters) const {
  const auto* p = parameters.get<Dictionary>();
  if (!p) return Dictionary{{"answer", "invalid"}, {"errors", "The request parameters are not a JSON object."}};
  auto text = [&](const char* key) { return foundation::lookupString(*p, key); };
  std::string format = text("format") == "interstitial_mb" ? "interstitial" : "banner";
  // A native request names the templates it takes.
  std::string templates = text("native_templates");
  if (!templates.empty()) format = "native";
  std::string query = "format=" + format;
  if (!templates.empty()) query += "&templates=" + foundation::escapeQueryParameter(templates);
  if (format == "banner") {
    std::string sizes = text("sz");
    if (sizes.empty() && text("format") == "320x50_mb") sizes = "320x50";  // a fluid banner
    if (!sizes.empty()) query += "&sz=" + foundation::escapeQueryParameter(sizes);
    if (const auto* frame = foundation::lookupAs<Dictionary>(*p, "ad_frame")) {
      // A frame side may be held as a double or as an integer; fractions are cut off, so 320.7
      // becomes 320. A side that is missing or of another type becomes 0.
      auto side = [&](const char* key) -> long long {
        if (const auto* d = foundation::lookupAs<double>(*frame, key)) return static_cast<long long>(*d);
        if (const auto* i = foundation::lookupAs<std::int64_t>(*frame, key)) return *i;
        return 0;
      };
      long long w = side("w"), h = side("h");
      // Sent only as a pair, because fittingCreatives() ignores a frame unless both sides are
      // positive.
      if (w > 0 && h > 0) query += "&w=" + std::to_string(w) + "&h=" + std::to_string(h);
    }
  }
  if (std::string slot = text("slotname"); !slot.empty()) query += "&slot=" + foundation::escapeQueryParameter(slot);
  return Dictionary{{"answer", "url"}, {"url", baseURL() + "/vzs/creative?" + query}};
}

// A body that is absent or not JSON still gets status 200, with the fault in the "invalid" answer
// for the page to read. JSON that is not an object is left for decide() to turn down.
HttpResponse HouseAdHost::decideResponse(const HttpRequest& request) const {
  std::string why;
  std::optional<Value> parameters =
      request.body ? foundation::valueFromJsonText(*request.body, 64, &why) : std::nullopt;
  if (!parameters) {
    return HttpResponse::OK(server::HttpResponseBody::JSON(
        Dictionary{{"answer", "invalid"}, {"errors", "The request parameters are not JSON." + (why.empty() ? std::string() : " " + why)}}));
  }
  return HttpResponse::OK(server::HttpResponseBody::JSON(decide(*parameters)));
}

// The portal URL is escaped only when it goes into HTML; header values and native JSON get it as
// configured. It is inserted last, so a "{{host}}" within it would stay as it is.
std::string HouseAdHost::substitute(std::string text, bool html) const {
  text = replaceAll(std::move(text), "{{host}}", baseURL());
  return replaceAll(std::move(text), "{{portal}}",
                    html ? escapeHtmlAttribute(options_.portalURL) : options_.portalURL);
}

// Unknown query keys are ignored, and a "w" or "h" that is not a number counts as 0, which means
// no frame.
HttpResponse HouseAdHost::creative(const HttpRequest& request) {
  CreativeQuery query;
  for (const auto& [key, value] : request.urlParams) {
    const std::string& decoded = value;  // the parser decoded it
    if (key == "format") query.format = decoded;
    if (key == "w") query.width = number(decoded).value_or(0);
    if (key == "h") query.height = number(decoded).value_or(0);
    if (key == "slot") query.slot = decoded;
    if (key == "templates") {
      std::stringstream list(decoded);
      std::string item;
      while (std::getline(list, item, ',')) {
        // Unusable items are skipped one by one: "1,,x,2" gives 1 and 2. If none is left, the
        // request is not limited to any template.
        if (auto n = number(item); n && *n > 0) query.templates.push_back(*n);
      }
    }
    if (key == "sz") {
      std::stringstream list(decoded);
      std::string item;
      while (std::getline(list, item, '|')) {
        if (auto size = sizeFromText(item)) query.sizes.push_back(*size);
      }
    }
  }
  std::vector<const HouseCreative*> fitting = fittingCreatives(ads_.creatives, query);
  // Take turns among the fitting ones, so each refresh may show another.
  for (std::size_t tries = 0; tries < fitting.size(); ++tries) {
    // The counter is shared by all requests and formats, and atomic because handlers run on the
    // server's threads. With three fitting creatives and a count of 7, index 1 is picked and index
    // 2 next. An empty list never enters the loop, so the remainder is never taken by zero.
    const HouseCreative& c = *fitting[rotation_++ % fitting.size()];
    HttpResponse file = fileFrom(options_.adsFolder, c.file);
    std::optional<server::Bytes> bytes = file.fileBody() ? file.fileBody()->readAll() : std::nullopt;
    if (file.numericStatus() != 200 || !bytes) {
      foundation::log::error("brimvale: house ads: the file of creative " + c.id + " cannot be read");
      // An unreadable file costs only one turn; the next fitting creative is tried, at most as
      // many times as there are creatives.
      continue;
    }
    const bool native = c.format == "native";
    std::string body = substitute(std::string(bytes->begin(), bytes->end()), !native);
    // The type follows the creative's format, not its file extension. "no-store" keeps a cached
    // copy from answering a refresh, which would defeat the rotation.
    server::HeaderMap headers{{"Content-Type", native ? "application/json" : "text/html; charset=utf-8"},
                              {"Cache-Control", "no-store"}};
    // The ad client hands a native response to its native-ads page instead of showing it.
    if (native) headers["x-vaza-ad-format"] = "native";
    // Applied last, so the manifest's headers win over the ones set above.
    for (const auto& [name, value] : c.headers) headers[name] = substitute(value, false);
    return HttpResponse::RAW(200, "OK", std::move(headers), server::Bytes(body.begin(), body.end()));
  }
  // Reached both when nothing fits and when no fitting creative's file could be read.
  return noContent();
}

}  // namespace brimvale::adhost
