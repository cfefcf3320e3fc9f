/*
 * Translates response actions to their names and back by scanning one shared table, so the two
 * directions cannot disagree.
 */
#include "hosts/decoyd/respond/response_action.h"

namespace Decoyd {
namespace {

constexpr struct {
  ResponseAction action;
  std::string_view name;
} kActions[] = {{ResponseAction::kNone, "none"},
                {ResponseAction::kStop, "stop"},
                {ResponseAction::kKill, "kill"},
                {ResponseAction::kFreeze, "freeze"}};

}  // namespace

std::string_view ResponseActionName(ResponseAction action) {
  for (const auto& entry : kActions) {
    if (entry.action == action) return entry.name;
  }
  // Reached only by a value with no table row, which then reads like kNone.
  return "none";
}

std::optional<ResponseAction> ParseResponseAction(std::string_view name) {
  for (const auto& entry : kActions) {
    if (entry.name == name) return entry.action;
  }
  // Matching is exact, so "Stop" or an empty name ends here, while "none" yields kNone.
  return std::nullopt;
}

}  // namespace Decoyd
