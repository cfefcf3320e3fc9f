// The response acting on real jobs of child processes: the whole job
// stopped and held against SIGCONT, killed, frozen in decoyd's own cgroup,
// and resumed; no response to reads, to other users, to ended processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/respond/cgroup_freezer.h"
#include "hosts/decoyd/respond/process_job.h"
#include "hosts/decoyd/respond/response.h"
#include "tests/decoyd/support/job.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

// A touch by a process that has ended, with the pidfd the kernel gave.
FileEvent EndedTouch(FileOperation operation, const std::string& path) {
  // The child stays a zombie until it is waited for, so its pid cannot go to another process while
  // the pidfd is being opened. Waiting first would let pidfd_open fail or name a stranger.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  FileEvent event;
  event.operation = operation;
  event.path = path;
  event.pid = ended;
  event.pidfd =
      std::make_shared<const Descriptor>(static_cast<int>(syscall(SYS_pidfd_open, ended, 0)));
  // Reaped only now: the event keeps the pid and a pidfd of a process that no longer exists.
  waitpid(ended, nullptr, 0);
  return event;
}

// One incident from start to end: stop, a stray SIGCONT, Hold, a second touch, Resume, the summary
// and a touch after release. Each step relies on the state the one before it left, so they cannot
// be reordered.
TEST(Responder, StopsTheWholeJobHoldsItAgainstSigcontAndResumeLetsItGo) {
  Job job;
  Job bystander;
  const std::vector<pid_t> members = job.Members();
  ASSERT_EQ(members.size(), 3u);
  // The second argument tells whether reads are answered too, as the onRead column of a table
  // further down shows.
  Responder responder(ResponseAction::kStop, false);
  const ResponseResult first = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  EXPECT_TRUE(first.done) << first.detail;
  EXPECT_EQ(first.processesActedOn, 3u) << first.detail;
  EXPECT_TRUE(first.incidentId.starts_with("inc-")) << first.incidentId;
  EXPECT_TRUE(AllReach(members, 'T')) << first.detail;
  // The bystander is also started by this test, so it shows that the stop does not spread to every
  // child of the same parent.
  EXPECT_TRUE(AllReach(bystander.Members(), 'S'));

  // A member continued by someone is stopped again by the holder.
  kill(members[2], SIGCONT);
  // The member must be seen running before Hold is called. Otherwise it could still be in 'T' from
  // the first stop, and the check after Hold would prove nothing.
  EXPECT_TRUE(AllReach({members[2]}, 'S', 500ms));
  responder.Hold();
  EXPECT_TRUE(AllReach(members, 'T'));

  // A further touch by a member acts again, in the same incident.
  const ResponseResult again = responder.Respond(job.Touch(FileOperation::kOpen), geteuid());
  // An open alone gets no response from a responder set up like this one, as a later test shows.
  // Here it is answered because the job already has an incident.
  EXPECT_EQ(again.incidentId, first.incidentId);
  EXPECT_TRUE(again.done);

  // Resume is given only the incident id, not the responder, so the release has to reach the
  // responder by another way than this call's arguments.
  const ResumeResult resumed = Resume(first.incidentId);
  EXPECT_TRUE(resumed.done) << resumed.detail;
  // Compared as sets, because the order in which the members are let go does not matter.
  EXPECT_EQ(std::set<pid_t>(resumed.resumed.begin(), resumed.resumed.end()),
            std::set<pid_t>(members.begin(), members.end()));
  EXPECT_EQ(resumed.incidentId, first.incidentId);
  // Hold stops the members of a held incident again, so members still asleep after it show that
  // the responder has noticed the release.
  responder.Hold();
  EXPECT_TRUE(AllReach(members, 'S'));
  const std::vector<IncidentSummary> summaries = responder.TakeSummaries(false);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].id, first.incidentId);
  // The write and the open make two touches; the SIGCONT and the calls to Hold do not count. The
  // three processes are listed once each, although the job touched twice.
  EXPECT_EQ(summaries[0].touches, 2u);
  EXPECT_EQ(summaries[0].processes.size(), 3u);
  EXPECT_TRUE(summaries[0].ended);
  // Let go: its later touches are alerted with that record.
  const ResponseResult later = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  EXPECT_TRUE(later.earlier) << later.detail;
  EXPECT_TRUE(AllReach(members, 'S', 100ms));
}

TEST(Responder, KillEndsTheWholeJob) {
  Job job;
  const std::vector<pid_t> members = job.Members();
  Responder responder(ResponseAction::kKill, false);
  const ResponseResult result = responder.Respond(job.Touch(FileOperation::kDelete), geteuid());
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kKill);
  int status = 0;
  // Only the leader is a child of this test and can be waited for here. Its wait status tells a
  // death by SIGKILL from an ordinary exit.
  ASSERT_EQ(waitpid(job.Leader(), &status, 0), job.Leader());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The helpers (reparented once the leader went) end too.
  EXPECT_TRUE(AllReach({members[1], members[2]}, '-'));
}

// The column acts drives each row: it gives done, its opposite notCalledFor, and the state the job
// must reach. One job serves all rows, so each row has to leave it running.
TEST(Responder, ReadsOtherUsersAndEndedProcessesGetNoResponse) {
  Job job;
  const std::vector<pid_t> members = job.Members();
  // Every row names the test's own user as the owner, so only the operation and onRead decide the
  // result.
  const struct {
    const char* name;
    FileOperation operation;
    uid_t owner;
    bool onRead;
    bool acts;
  } cases[] = {
      {"a read-only open", FileOperation::kOpen, geteuid(), false, false},
      {"a read", FileOperation::kRead, geteuid(), false, false},
      {"a read with --respond-on-read", FileOperation::kRead, geteuid(), true, true},
      {"an attribute change", FileOperation::kAttributes, geteuid(), false, true},
  };
  for (const auto& entry : cases) {
    Responder responder(ResponseAction::kStop, entry.onRead);
    const ResponseResult result = responder.Respond(job.Touch(entry.operation), entry.owner);
    EXPECT_EQ(result.done, entry.acts) << entry.name << ": " << result.detail;
    EXPECT_EQ(result.notCalledFor, !entry.acts) << entry.name;
    // A stop that must happen gets up to two seconds; a state that should simply remain gets a
    // short limit.
    EXPECT_TRUE(AllReach(members, entry.acts ? 'T' : 'S', entry.acts ? 2s : 100ms)) << entry.name;
    if (entry.acts) {
      // Without this the next row would begin with a stopped job, and a row that expects no
      // response would fail on the state 'T'.
      EXPECT_TRUE(Resume(result.incidentId).done) << entry.name;
    }
    EXPECT_TRUE(AllReach(members, 'S')) << entry.name;
  }

  // Gone before the response: nothing is done, and the result says so.
  FileEvent event = EndedTouch(FileOperation::kWrite, "/d/decoy.txt");
  Responder responder(ResponseAction::kKill, false);
  const ResponseResult gone = responder.Respond(event, geteuid());
  EXPECT_TRUE(gone.processEnded);
  EXPECT_FALSE(gone.done);
  EXPECT_NE(gone.detail.find("process ended"), std::string::npos) << gone.detail;
  // With the pidfd gone the event still carries a pid, but the number alone does not identify the
  // process. The result turns from ended to unknown.
  event.pidfd.reset();
  EXPECT_TRUE(responder.Respond(event, geteuid()).processUnknown);
}

// The responder notes a read it does not answer. When a change then comes from a process that has
// ended, it may act on the job that read the same decoy. In the first row both touches name
// decoy.txt and the job is stopped; in the second the change names other.txt and nothing happens.
TEST(Responder, AChangeByAnEndedProcessActsOnTheJobThatReadTheDecoyJustBefore) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string real = folder.Path().string();
  // The folder as a profile's linked folder names it.
  ASSERT_EQ(symlink(".", (real + "/linked").c_str()), 0);
  const struct {
    const char* name;
    const char* changed;  // the changed decoy's name
    uid_t changeOwner;    // the owner of the changed decoy's folder
    mode_t folderMode;
    bool throughLink;  // the decoy's path leads through a linked folder
    bool acts;
  } cases[] = {
      {"the decoy read", "decoy.txt", geteuid(), 0755, false, true},
      {"another decoy", "other.txt", geteuid(), 0755, false, false},
      {"the decoy, of another owner", "decoy.txt", geteuid() + 1, 0755, false, false},
      // Others may rename or delete there: the ended process may be theirs.
      {"the decoy, in a folder others may change", "decoy.txt", geteuid(), 0775, false, false},
      // Judged by the folder the link leads to, not by the link's own mode.
      {"the decoy, in a linked folder", "decoy.txt", geteuid(), 0755, true, true},
      {"the decoy, in a linked folder others may change", "decoy.txt", geteuid(), 0775, true,
       false},
  };
  for (const auto& entry : cases) {
    // Set for every row because the rows share the folder: the fourth leaves 0775, and the fifth
    // needs 0755 again. The two differ in the group's write bit.
    ASSERT_EQ(chmod(real.c_str(), entry.folderMode), 0);
    const std::string decoys = entry.throughLink ? real + "/linked" : real;
    Job job;
    const std::vector<pid_t> members = job.Members();
    // The same responder has to see both touches, for the change is matched with the read it was
    // shown before.
    Responder responder(ResponseAction::kStop, false);
    const ResponseResult read =
        responder.Respond(job.Touch(FileOperation::kOpen, decoys + "/decoy.txt"), geteuid());
    // The read must cause no stop itself, or the stop seen below could not be put down to the
    // change.
    EXPECT_TRUE(read.notCalledFor) << entry.name << ": " << read.detail;
    // The ended process was never in the job, so its pid cannot lead there; the path has to.
    const ResponseResult change = responder.Respond(
        EndedTouch(FileOperation::kRenameTo, decoys + "/" + entry.changed), entry.changeOwner);
    EXPECT_EQ(change.done, entry.acts) << entry.name << ": " << change.detail;
    EXPECT_TRUE(AllReach(members, entry.acts ? 'T' : 'S', entry.acts ? 2s : 100ms)) << entry.name;
    if (entry.acts) {
      EXPECT_NE(change.detail.find("read the decoy"), std::string::npos) << change.detail;
      EXPECT_TRUE(Resume(change.incidentId).done) << entry.name;
    } else {
      // When no reader may be held to account, the result is the plain one for an ended process.
      EXPECT_TRUE(change.processEnded) << entry.name << ": " << change.detail;
    }
  }
}

TEST(Responder, RecordsOfIncidentsWhoseProcessesAllEndedAreForgottenAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "incident records live in a folder only root may write";
  Job living;
  // A pid is given again after its process is gone, so a record names a member by pid and start
  // time together.
  std::ifstream stat("/proc/" + std::to_string(living.Leader()) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::optional<StatFields> fields = ParseStatFields(text);
  ASSERT_TRUE(fields.has_value());
  std::filesystem::create_directories(kIncidentFolder);
  const std::string kept = std::string(kIncidentFolder) + "/inc-00000000000000aa";
  const std::string ended = std::string(kIncidentFolder) + "/inc-00000000000000bb";
  // The unnamed stream is closed at the end of the statement, so the record is complete on disk
  // before the responder is built.
  std::ofstream(kept) << "id inc-00000000000000aa\naction stop\nmember " << living.Leader() << " "
                      << fields->startTime << "\n";
  // A start time no living process of that pid has.
  std::ofstream(ended) << "id inc-00000000000000bb\naction stop\nmember " << living.Leader() << " "
                       << fields->startTime + 1 << "\n";
  // Building the responder is what clears old records; no touch is needed. Both records name the
  // same living pid: with a start time of 5000, the record saying 5000 stays and the one saying
  // 5001 goes.
  Responder responder(ResponseAction::kStop, false);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(ended));
  std::filesystem::remove(kept);
}

TEST(Responder, AProcessOfAnotherUserThanTheOwnerIsOnlyAlerted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    // The group goes first: once the process has given up root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    [[maybe_unused]] const ssize_t said = write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte = 0;
  // The byte is written after the user has changed, so the responder cannot meet the child while
  // it still runs as root.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  FileEvent event;
  event.operation = FileOperation::kWrite;
  event.pid = other;
  event.pidfd =
      std::make_shared<const Descriptor>(static_cast<int>(syscall(SYS_pidfd_open, other, 0)));
  // Kill, with reads answered too, is the widest setting used here, so a lack of response must
  // come from the owner rule. The owner 4242 is neither root nor the child's user 65534.
  Responder responder(ResponseAction::kKill, true);
  // The owner is someone else; root's own touch would be answered.
  const ResponseResult result = responder.Respond(event, 4242);
  EXPECT_TRUE(result.notCalledFor) << result.detail;
  EXPECT_NE(result.detail.find("another user"), std::string::npos) << result.detail;
  EXPECT_TRUE(AllReach({other}, 'S', 200ms)) << StateOf(other);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(Responder, FreezeMovesTheJobIntoDecoydsOwnCgroupAndResumeMovesItBack) {
  const std::string mount = Cgroup2Mount();
  if (geteuid() != 0 || mount.empty()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  Job job;
  const std::vector<pid_t> members = job.Members();
  ProcessFacts before;
  // Read before the response, because afterwards the leader's old cgroup can no longer be learnt
  // from /proc.
  ASSERT_TRUE(ReadProcessFacts(job.Leader(), before));
  Responder responder(ResponseAction::kFreeze, false);
  const ResponseResult result = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  ASSERT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kFreeze) << result.detail;
  const std::string cgroup = std::string(kFreezerSlice) + "/incident-" + result.incidentId;
  for (pid_t pid : members) {
    ProcessFacts facts;
    ASSERT_TRUE(ReadProcessFacts(pid, facts));
    EXPECT_EQ(facts.cgroup, cgroup) << pid;
  }
  // An empty optional would mean that no answer could be read, and it does not equal true. The
  // check passes only for a freeze that was really requested.
  EXPECT_EQ(CgroupFreezeRequested(mount, cgroup), std::optional<bool>(true));
  // The cgroup the job came from (this test's own) is not frozen.
  EXPECT_NE(CgroupFreezeRequested(mount, before.cgroup), std::optional<bool>(true));
  // The holder keeps it; a SIGCONT does not thaw it.
  kill(members[1], SIGCONT);
  responder.Hold();
  EXPECT_EQ(CgroupFreezeRequested(mount, cgroup), std::optional<bool>(true));

  // Resume also takes a member's pid as text. A helper's pid is enough to find the incident and
  // let the whole job go.
  const ResumeResult resumed = Resume(std::to_string(members[1]));
  EXPECT_TRUE(resumed.done) << resumed.detail;
  EXPECT_EQ(resumed.incidentId, result.incidentId);
  EXPECT_NE(resumed.detail.find("thawed"), std::string::npos) << resumed.detail;
  for (pid_t pid : members) {
    ProcessFacts facts;
    ASSERT_TRUE(ReadProcessFacts(pid, facts));
    EXPECT_EQ(facts.cgroup, before.cgroup) << pid;
  }
  EXPECT_TRUE(AllReach(members, 'S'));
  // The kernel refuses to remove a cgroup that still holds processes, so its absence also shows
  // that everything was moved out.
  EXPECT_FALSE(std::filesystem::exists(mount + cgroup));
}

TEST(Responder, AProcessThatTookAKilledMembersPidLeavesTheFreezerForItsParentsCgroup) {
  const std::string mount = Cgroup2Mount();
  if (geteuid() != 0 || mount.empty()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  ProcessFacts own;
  ASSERT_TRUE(ReadProcessFacts(getpid(), own));
  // The test's pid in the name keeps two runs at the same time from sharing a cgroup.
  const std::string freezer = std::string(kFreezerSlice) + "/test-" + std::to_string(getpid());
  std::filesystem::create_directories(mount + freezer);
  const struct {
    const char* name;
    bool inFreezer;  // the process holding the pid sits in the freezer's cgroup
    bool sameStart;  // it is the member itself (a zombie's pid not yet given again)
    bool movedToParents;
  } cases[] = {
      {"a stranger in the freezer", true, false, true},
      {"the member itself", true, true, false},
      {"a stranger elsewhere", false, false, false},
  };
  for (const auto& entry : cases) {
    Job job;
    // The predicate accepts any process, so this simply takes the leader's present identity.
    const std::optional<JobProcess> holder =
        ProveProcess(job.Leader(), [](const StatFields&) { return true; });
    ASSERT_TRUE(holder.has_value()) << entry.name;
    if (entry.inFreezer) {
      // Writing a pid to cgroup.procs moves that process. The unnamed stream closes with the
      // statement, so the facts read next show the new place.
      std::ofstream(mount + freezer + "/cgroup.procs") << job.Leader();
    }
    ProcessFacts placed;
    ASSERT_TRUE(ReadProcessFacts(job.Leader(), placed));
    JobProcess member = *holder;
    // No pid has to be reused for this: moving the recorded start time by one makes the living
    // leader look like a different process from the member.
    if (!entry.sameStart) member.stat.startTime += 1;
    ReleaseStranger(mount, freezer, member);
    ProcessFacts after;
    ASSERT_TRUE(ReadProcessFacts(job.Leader(), after));
    // This test is the leader's parent, so its own cgroup is the target of a move. In the other
    // two rows the leader must stay where it was just before the call.
    EXPECT_EQ(after.cgroup, entry.movedToParents ? own.cgroup : placed.cgroup) << entry.name;
    // The leader is taken out by hand in every row, since the cgroup can be removed at the end
    // only when it is empty.
    std::ofstream(mount + own.cgroup + "/cgroup.procs") << job.Leader();
  }
  std::filesystem::remove(mount + freezer);
}

}  // namespace
}  // namespace Decoyd
