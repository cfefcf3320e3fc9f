#include "hosts/decoyd/respond/touch_policy.h"

#include <sys/stat.h>

#include <filesystem>

#include "hosts/decoyd/base/thread_priority.h"

namespace Decoyd {
namespace {

// Folders whose owners are remembered at most.
constexpr size_t kMaxOwners = 4096;
// No owner: a decoy whose folder cannot be read is answered only for root.
constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

}  // namespace

TouchPolicy::TouchPolicy(Exclusions excluded, ResponseAction respond, bool respondOnRead)
    : exclusions(std::move(excluded)), responder(respond, respondOnRead) {
  if (respond != ResponseAction::kNone) holder = std::thread([this] { HoldLoop(); });
}

TouchPolicy::~TouchPolicy() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (holder.joinable()) holder.join();
}

uid_t TouchPolicy::OwnerOf(const std::string& decoyPath) {
  // The folder the decoy was planted in: its owner cannot be changed by
  // another user, unlike what lies at the decoy's name.
  const std::string folder = std::filesystem::path(decoyPath).parent_path().string();
  const auto known = owners.find(folder);
  if (known != owners.end()) return known->second;
  struct stat status {};
  const uid_t owner = lstat(folder.c_str(), &status) == 0 ? status.st_uid : kNoOwner;
  if (owners.size() >= kMaxOwners) owners.clear();
  owners.emplace(folder, owner);
  return owner;
}

TouchPolicy::Verdict TouchPolicy::Decide(const FileEvent& event) {
  Verdict verdict;
  // A program is trusted only once its executable is known to be the
  // touching process's own.
  // The facts come from the event's own pidfd-checked /proc folder, never
  // from the pid read again.
  if (exclusions.Excludes(event.executableConfirmed ? event.executable : "",
                          event.facts ? &*event.facts : nullptr)) {
    verdict.excluded = true;
    return verdict;
  }
  if (responder.Requested() != ResponseAction::kNone) {
    const std::lock_guard<std::mutex> lock(mutex);
    verdict.response = responder.Respond(event, OwnerOf(event.path));
  }
  if (verdict.response && !verdict.response->incidentId.empty()) wake.notify_all();
  return verdict;
}

std::vector<IncidentSummary> TouchPolicy::TakeSummaries(bool window) {
  const std::lock_guard<std::mutex> lock(mutex);
  return responder.TakeSummaries(window);
}

void TouchPolicy::HoldLoop() {
  MakeThisThreadUrgent();
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    if (responder.Holding()) {
      wake.wait_for(lock, kHoldPeriod);
      if (!stopping) responder.Hold();
    } else {
      wake.wait(lock);
    }
  }
}

}  // namespace Decoyd
