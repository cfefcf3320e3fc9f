// decoyd resume: the line it prints when there is nothing to resume.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {
namespace {

TEST(Resume, AMissingProcessIsAFailureAndItsLineSaysSo) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const ResumeResult result = Resume(ended);
  EXPECT_FALSE(result.done);
  rapidjson::Document line;
  line.Parse(FormatResumeLine(ended, "", result).c_str());
  ASSERT_TRUE(line.IsObject());
  EXPECT_STREQ(line["event"]["action"].GetString(), "resume");
  EXPECT_STREQ(line["event"]["outcome"].GetString(), "failure");
  EXPECT_EQ(line["process"]["pid"].GetInt(), ended);
  EXPECT_FALSE(line["process"].HasMember("executable"));
}

}  // namespace
}  // namespace Decoyd
