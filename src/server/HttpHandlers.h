#pragma once
// Ready-made handlers that answer from a folder.
//
// The first captured group names a path below the root folder ("~" at the start of the root is
// the home folder). A path that resolves outside the root (through "..", symbolic links or NUL
// bytes) is answered like a missing file: 404.
#include <string>

#include "server/HttpServer.h"

namespace brimvale::server {

class HttpHandlers {
public:
  HttpHandlers() = delete;
  // A regular file: 200 "OK" with its bytes and no header of its own; anything else: 404.
  static HttpHandler fileServer(std::string dir);
  // A file as fileServer; a folder: an HTML page listing its entries as links; else 404.
  static HttpHandler directoryListing(std::string dir);
};

}  // namespace brimvale::server
