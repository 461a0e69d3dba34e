/*
 * Builds the trace event from the sandbox facts, adding optional keys only when they have
 * something to tell; the ordered JSON type keeps them in the order they are added.
 */
#include "app/DecoderSandboxTrace.h"

namespace brimvale::app {

nlohmann::ordered_json mediaDecodersEvent(const mediadecoder::DecoderSandboxFacts& facts) {
  using mediadecoder::SandboxWay;
  const char* way = facts.way == SandboxWay::Namespaces ? "namespaces" : facts.way == SandboxWay::Landlock ? "landlock"
                                                                                                           : "none";
  nlohmann::ordered_json event{{"event", "media_decoders"}, {"sandbox", way}, {"landlock_abi", facts.landlockAbi}};
  if (facts.withoutDisableUserns) event["without_disable_userns"] = true;
  if (!facts.namespacesWhy.empty()) event["namespaces_unavailable"] = facts.namespacesWhy;
  if (!facts.namespacesRemedy.empty()) event["namespaces_remedy"] = facts.namespacesRemedy;
  // Chosen by the outcome, not by whether a reason is present: with namespaces in use, landlockWhy
  // stays out.
  if (facts.way == SandboxWay::None) event["landlock_unavailable"] = facts.landlockWhy;
  if (!facts.landlockRemedy.empty()) event["landlock_remedy"] = facts.landlockRemedy;
  return event;
}

}  // namespace brimvale::app
