/*
 * Fills a table of libcurl function pointers through dlopen and dlsym, once per process, in the
 * initialiser of a function-local static; the warm-up makes that call from its own thread.
 */
#include "network/CurlLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "foundation/Log.h"

namespace brimvale::network {

const CurlLibrary& curlLibrary() {
  static const CurlLibrary library = [] {
    CurlLibrary l;
    auto fail = [](const std::string& why) {
      foundation::log::error("brimvale: cannot use libcurl.so.4, which every request needs: " + why);
      // Runs no exit handlers or static destructors, and by not returning keeps a null handle from
      // dlsym.
      std::_Exit(127);
    };
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // kept open until the process ends
    if (!handle) fail(::dlerror());
#define BRIMVALE_CURL_LOAD(name)                                        \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!l.name) fail("it has no " #name);
    BRIMVALE_CURL_FUNCTIONS(BRIMVALE_CURL_LOAD)
#undef BRIMVALE_CURL_LOAD
    if (l.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("its set-up failed");
    return l;
  }();
  return library;
}

CurlLibraryWarmUp::CurlLibraryWarmUp() : thread_([] { curlLibrary(); }) {}

// Destroying a std::thread that is still joinable would call std::terminate.
CurlLibraryWarmUp::~CurlLibraryWarmUp() { thread_.join(); }

}  // namespace brimvale::network
