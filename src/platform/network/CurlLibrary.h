#pragma once
// libcurl, opened when it is first needed rather than when the program starts: its chain of
// libraries (TLS, LDAP, SSH, RTMP and theirs) took about 25 ms of every start, before the game's
// page could be asked for. Only the HTTP client uses it.
#include <curl/curl.h>

#include <thread>

namespace brimvale::network {

#define BRIMVALE_CURL_FUNCTIONS(X) \
  X(curl_global_init)              \
  X(curl_easy_init)                \
  X(curl_easy_reset)               \
  X(curl_easy_cleanup)             \
  X(curl_easy_setopt)              \
  X(curl_easy_getinfo)             \
  X(curl_easy_pause)               \
  X(curl_easy_strerror)            \
  X(curl_free)                     \
  X(curl_slist_append)             \
  X(curl_slist_free_all)           \
  X(curl_multi_init)               \
  X(curl_multi_cleanup)            \
  X(curl_multi_setopt)             \
  X(curl_multi_add_handle)         \
  X(curl_multi_remove_handle)      \
  X(curl_multi_perform)            \
  X(curl_multi_info_read)          \
  X(curl_multi_poll)               \
  X(curl_multi_wakeup)             \
  X(curl_share_init)               \
  X(curl_share_setopt)             \
  X(curl_share_cleanup)            \
  X(curl_url)                      \
  X(curl_url_set)                  \
  X(curl_url_get)                  \
  X(curl_url_cleanup)

// The functions the client calls, each under its own name.
struct CurlLibrary {
#define BRIMVALE_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  BRIMVALE_CURL_FUNCTIONS(BRIMVALE_CURL_MEMBER)
#undef BRIMVALE_CURL_MEMBER
};

// The library, opened (and curl_global_init run) on the first call from any thread; a call while
// another thread opens it waits for that. A system without a usable libcurl.so.4 cannot make a
// request at all: that first call says so on the console and ends the program, as the loader did
// when the program was linked against it.
const CurlLibrary& curlLibrary();

// Opens the library on a thread of its own, so that a later first request finds it open; the
// program's start goes on meanwhile. Waits for that thread when it goes.
class CurlLibraryWarmUp {
public:
  CurlLibraryWarmUp();
  ~CurlLibraryWarmUp();
  CurlLibraryWarmUp(const CurlLibraryWarmUp&) = delete;
  CurlLibraryWarmUp& operator=(const CurlLibraryWarmUp&) = delete;

private:
  std::thread thread_;
};

}  // namespace brimvale::network
