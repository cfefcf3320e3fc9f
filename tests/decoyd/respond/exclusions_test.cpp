// Exclusions: each rule excludes only what it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/respond/exclusions.h"

namespace Decoyd {
namespace {

// Checks that a program path, a user id and a service unit each exclude a process on their own.
// FactsOf builds the facts by hand but takes the unit from the cgroup path through ServiceUnitOf,
// so the table exercises that step too. The last test reads the facts of the running process
// instead.
ProcessFacts FactsOf(std::array<uid_t, 4> uids, const std::string& cgroup) {
  ProcessFacts facts;
  facts.pid = 77;
  facts.uids = uids;
  facts.cgroup = cgroup;
  facts.unit = ServiceUnitOf(cgroup);
  return facts;
}

TEST(Exclusions, EachRuleExcludesOnlyWhatItNames) {
  // The user rule needs all four ids to match, so {34, 0, 0, 0} and {1000, 34, 34, 34} are not
  // excluded. The unit rule covers cgroups below the system unit, but not a unit of the same name
  // under a user's own manager.
  const Exclusions exclusions({"/usr/bin/backup"}, {34}, {"indexer.service"});
  const ProcessFacts plain = FactsOf({1000, 1000, 1000, 1000}, "/user.slice/u.slice/s.scope");
  const struct {
    const char* name;
    std::string executable;
    ProcessFacts facts;
    bool known;
    bool excluded;
  } cases[] = {
      {"by program", "/usr/bin/backup", plain, true, true},
      {"by program, process gone", "/usr/bin/backup", plain, false, true},
      {"other program", "/usr/bin/cat", plain, true, false},
      {"by user", "/usr/bin/cat", FactsOf({34, 34, 34, 34}, "/x"), true, true},
      {"user only real", "/usr/bin/cat", FactsOf({34, 0, 0, 0}, "/x"), true, false},
      {"user only effective", "/usr/bin/cat", FactsOf({1000, 34, 34, 34}, "/x"), true, false},
      {"by unit", "/usr/bin/cat", FactsOf({0, 0, 0, 0}, "/system.slice/indexer.service"), true,
       true},
      {"below the unit", "/usr/bin/cat", FactsOf({0, 0, 0, 0}, "/system.slice/indexer.service/w"),
       true, true},
      {"user's unit of that name", "/usr/bin/cat",
       FactsOf({1000, 1000, 1000, 1000},
               "/user.slice/user-1000.slice/user@1000.service/app.slice/indexer.service"),
       true, false},
      {"unknown process", "", plain, false, false},
  };
  for (const auto& entry : cases) {
    // A null pointer stands for a process whose facts are not known; the program rule must still
    // match by path alone.
    EXPECT_EQ(exclusions.Excludes(entry.executable, entry.known ? &entry.facts : nullptr),
              entry.excluded)
        << entry.name;
  }
}

TEST(Exclusions, ReadsTheUidOfALiveProcess) {
  // This test runs with one user id in all four places.
  ASSERT_EQ(getuid(), geteuid());
  ProcessFacts facts;
  ASSERT_TRUE(ReadProcessFacts(getpid(), facts));
  EXPECT_TRUE(Exclusions({}, {getuid()}, {}).Excludes("/x", &facts));
  EXPECT_FALSE(Exclusions({}, {getuid() + 1}, {}).Excludes("/x", &facts));
}

}  // namespace
}  // namespace Decoyd
