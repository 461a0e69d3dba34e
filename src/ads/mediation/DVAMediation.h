#pragma once
// Start-up of the mediation library.
namespace brimvale::ads {

// Installs the hooks through which slots and rewarded ads reach mediation and through which the
// SDK constants update the advertised adapter names. Call once, before any ad is requested.
void DVAMInstallMediation();

}  // namespace brimvale::ads
