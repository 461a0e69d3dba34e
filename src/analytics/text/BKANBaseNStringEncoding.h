#pragma once
// The reporting client's name for the base-N text encoder of the foundation layer.
#include "foundation/BaseNEncoding.h"

namespace brimvale::analytics {

using BKANBaseNStringEncoding = foundation::BaseNEncoding;

}  // namespace brimvale::analytics
