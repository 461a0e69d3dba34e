#pragma once
// Turns WebKit's load failures into NavigationError for both kinds of web view.
#include <glib.h>

#include "webkit/WebView.h"

namespace brimvale::webkit::detail {

NavigationError navigationErrorFrom(const char* uri, const GError* error);

}  // namespace brimvale::webkit::detail
