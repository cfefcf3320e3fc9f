// The cgroup v2 freezer: finding where the unified hierarchy is mounted
// (/sys/fs/cgroup, or /sys/fs/cgroup/unified on a hybrid machine) and
// freezing or thawing one cgroup through its "cgroup.freeze" file.
//
// Thread safety: free functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Decoyd {

// The mount point of the cgroup2 file system in the text of
// /proc/self/mountinfo; empty when none is mounted.
std::string ParseCgroup2Mount(std::string_view mountinfo);
// The same for this process's mount table.
std::string Cgroup2Mount();

// Sets "cgroup.freeze" of the cgroup `path` (as /proc/PID/cgroup names it)
// under `mount`. False with `error` set when it cannot be written.
bool SetCgroupFrozen(const std::string& mount, const std::string& path, bool frozen,
                     std::string& error);
// Whether the cgroup is asked to be frozen; empty when that cannot be read
// (no such cgroup, or the root cgroup, which has no freezer).
std::optional<bool> CgroupFreezeRequested(const std::string& mount, const std::string& path);

}  // namespace Decoyd
