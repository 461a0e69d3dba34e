#pragma once
// The two layouts of the game screen: the page alone over the whole root view, or the banner in
// a 55-point strip at the top with the page below it.
#include "uikit/View.h"

namespace brimvale::app {

// Moves the page down and puts the banner into the root view, unless it is there already.
// True when it placed the banner now.
bool placeBanner(uikit::View& root, uikit::View& page, uikit::View& banner);

// Gives the whole root view back to the page and takes the banner out of the view tree.
void removeBanner(uikit::View& root, uikit::View& page, uikit::View& banner);

}  // namespace brimvale::app
