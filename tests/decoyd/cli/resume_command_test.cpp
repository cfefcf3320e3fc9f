// decoyd resume: the line it prints when there is nothing to resume.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {
namespace {

// Resumes a process that has ended and an incident id with nothing behind it, then parses the
// printed JSON line to check that it reports a failure.
TEST(Resume, AMissingProcessOrIncidentIsAFailureAndItsLineSaysSo) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  // Until it is reaped, the ended child remains a zombie that still holds its process id.
  waitpid(ended, nullptr, 0);
  for (const std::string& target : {std::to_string(ended), std::string("inc-0000000000000000")}) {
    const ResumeResult result = Resume(target);
    EXPECT_FALSE(result.done) << target;
    rapidjson::Document line;
    line.Parse(FormatResumeLine(target, result).c_str());
    ASSERT_TRUE(line.IsObject());
    EXPECT_STREQ(line["event"]["action"].GetString(), "resume");
    EXPECT_STREQ(line["event"]["outcome"].GetString(), "failure");
    EXPECT_STREQ(line["decoy"]["resume_target"].GetString(), target.c_str());
    // The list must be present even when empty.
    EXPECT_EQ(line["decoy"]["resumed_pids"].Size(), 0u);
    EXPECT_FALSE(line.HasMember("process"));
  }
}

}  // namespace
}  // namespace Decoyd
