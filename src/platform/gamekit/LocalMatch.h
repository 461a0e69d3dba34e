#pragma once
// Matches between processes of this machine.
//
// Rendezvous: the first process that looks for a match binds a Unix-domain socket
// "<runtime folder>/match-<game identifier>.sock" and waits; the next one connects and the two
// form a match of two players. Only a peer of the same desktop user (checked with SO_PEERCRED)
// is accepted. On the connection, frames of [4-byte big-endian length][1-byte kind][payload]
// carry the greeting (player identifier, NUL, alias), data and the goodbye; data arrives once
// and in order.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gamekit/GameKit.h"

namespace brimvale::gamekit {

class LocalGameServices;

std::shared_ptr<MatchmakerViewController> makeLocalMatchmaker(std::shared_ptr<LocalGameServices> services,
                                                              const MatchRequest& request,
                                                              const std::optional<Invite>& invite);

// The socket path for a game: only letters, digits, '.', '-' and '_' of the identifier are kept.
std::filesystem::path rendezvousPath(const std::filesystem::path& folder, const std::string& gameIdentifier);

}  // namespace brimvale::gamekit
