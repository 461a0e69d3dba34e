/*
 * Reports playing or stopped to the shared budget under this object's address, and reports stopped
 * on destruction.
 */
#include "ads/render/DVAVideoScreenSaverHold.h"

#include "ads/render/DVAScreenSaverBudget.h"

namespace brimvale::ads {

DVAVideoScreenSaverHold::~DVAVideoScreenSaverHold() { setPlaying(false); }

void DVAVideoScreenSaverHold::setPlaying(bool playing) { DVAScreenSaverBudget::shared().setPlaying(this, playing); }

}  // namespace brimvale::ads
