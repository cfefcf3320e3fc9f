// The command line: flags and their values, the commands, the lines
// decoyd refuses, and how --help groups the flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/decoyd/cli/options.h"

namespace Decoyd {
namespace {

// Feeds argument lists to ParseOptions and checks the Options it fills, its result and its
// message, then searches UsageText for headings, flags and warnings. The parsing tests go through
// this helper, which passes the words without a program name, so parsing begins at index 0. The
// Options come back by value even when the line is refused, so ok tells whether the fields count.
// No state is shared between tests.
Options Parse(std::vector<const char*> arguments, bool& ok, std::string& error) {
  Options options;
  ok = ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
  return options;
}

// An empty vector gives a count of 0 and a pointer that may be null, so the parser has to go by
// the count before it reads a word.
TEST(Options, DefaultsWithoutArguments) {
  bool ok = false;
  std::string error;
  const Options options = Parse({}, ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.command, Command::kRun);
  EXPECT_EQ(options.plantingMode, 1);
  EXPECT_EQ(options.windowMilliseconds, 10000u);
  EXPECT_EQ(options.alertCap, AlertThrottle::kDefaultCap);
  EXPECT_EQ(options.source, SourceChoice::kAuto);
  EXPECT_EQ(options.logLevel, 3u);
  EXPECT_FALSE(options.block);
  EXPECT_FALSE(options.keep);
}

TEST(Options, FlagsAndValues) {
  bool ok = false;
  std::string error;
  const Options options =
      Parse({"run",          "--mode=0", "--window",        "3",        "--alert-cap", "0",
             "--ignore-exe", "/a",       "--ignore-exe=/b", "--source", "fanotify",    "--block",
             "--keep",       "-v",       "--alert-file",    "/x",       "--seed",      "7",
             "--drive-root", "/d"},
            ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.plantingMode, 0);
  // --window takes seconds and the field holds milliseconds: 3 becomes 3000, as the default of
  // 10000 stands for 10 seconds.
  EXPECT_EQ(options.windowMilliseconds, 3000u);
  EXPECT_EQ(options.alertCap, 0u);
  // A repeated flag adds to the list in the order given, whether its value is the next word or
  // follows an equals sign.
  EXPECT_EQ(options.ignoredExecutables, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(options.source, SourceChoice::kFanotify);
  EXPECT_TRUE(options.block);
  EXPECT_TRUE(options.keep);
  // A lower number logs more: -v takes the level from the default 3 down to 1.
  EXPECT_EQ(options.logLevel, 1u);
  EXPECT_EQ(options.alertFile, "/x");
  EXPECT_TRUE(options.haveSeed);
  EXPECT_EQ(options.seed, 7u);
  EXPECT_EQ(options.driveRoot, "/d");
}

TEST(Options, Commands) {
  // --help and --version are written as flags but select a command, just as the plain words do.
  const struct {
    const char* word;
    Command command;
  } cases[] = {{"run", Command::kRun},     {"status", Command::kStatus},
               {"clean", Command::kClean}, {"demo", Command::kDemo},
               {"--help", Command::kHelp}, {"--version", Command::kVersion}};
  for (const auto& entry : cases) {
    bool ok = false;
    std::string error;
    EXPECT_EQ(Parse({entry.word}, ok, error).command, entry.command) << entry.word;
    EXPECT_TRUE(ok) << entry.word << ": " << error;
  }
}

TEST(Options, RefusedCommandLines) {
  // Numbers must be whole and in range: 1x has a trailing letter, and 256 cut to eight bits would
  // turn into the valid mode 0. Other lines are well formed but pair a flag with a command or
  // source that does not take it, or give a value to a switch.
  const std::vector<std::vector<const char*>> refused = {
      {"frobnicate"},
      {"--frobnicate"},
      {"--mode"},
      {"--mode", "256"},
      {"--mode", "1x"},
      {"--window", "-1"},
      {"--alert-cap", "-1"},
      {"--alert-cap", "many"},
      {"status", "--alert-cap", "5"},
      {"--source", "dtrace"},
      {"--source", "inotify", "--block"},
      {"status", "--block"},
      {"run", "--json"},
      {"clean", "--keep"},
      {"run", "--reverse"},
      {"--log-level", "2"},
      {"run", "extra"},
      {"--block=no"},
      {"run", "--journal=off"},
  };
  for (const auto& arguments : refused) {
    bool ok = true;
    std::string error;
    Parse(arguments, ok, error);
    EXPECT_FALSE(ok) << arguments.front();
    EXPECT_FALSE(error.empty()) << arguments.front();
  }
  // The loop asks only for some message; here the exact wording is fixed.
  bool ok = true;
  std::string error;
  Parse({"--block=no"}, ok, error);
  EXPECT_EQ(error, "--block takes no value");
}

TEST(Options, HelpGroupsTheFlagsEveryCommandTakesApart) {
  const std::string help = UsageText();
  const size_t global = help.find("\nEvery command:\n");
  const size_t running = help.find("\nRunning (run, demo):\n");
  ASSERT_NE(global, std::string::npos) << help;
  ASSERT_NE(running, std::string::npos) << help;
  // The group runs from its heading to the next blank line.
  const size_t next = help.find("\n\n", global + 1);
  for (const char* flag : {"--seed N", "-v, --verbose", "-q, --quiet", "--log-level N"}) {
    // This finds the first mention in the whole text, so naming one of these flags above the
    // heading fails the test. A flag that is absent gives npos, the largest size_t, which fails at
    // < next.
    const size_t at = help.find(flag);
    EXPECT_TRUE(at > global && at < next) << flag << " is not among the global flags";
  }
}

TEST(ResponseOptions, FlagsAndValues) {
  bool ok = false;
  std::string error;
  const Options options =
      Parse({"run", "--respond", "freeze", "--ignore-uid", "34", "--ignore-uid=root",
             "--ignore-unit", "backup", "--ignore-unit=indexer.service", "--heal"},
            ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.respond, ResponseAction::kFreeze);
  // A user name is looked up and stored as its number, so root becomes 0 beside the literal 34.
  EXPECT_EQ(options.ignoredUids, (std::vector<uid_t>{34, 0}));
  // A bare unit name gets .service appended; one that already ends in it stays as it is.
  EXPECT_EQ(options.ignoredUnits, (std::vector<std::string>{"backup.service", "indexer.service"}));
  EXPECT_TRUE(options.heal);

  const Options resume = Parse({"resume", "4242", "--alert-file", "/x"}, ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(resume.command, Command::kResume);
  // The target stays text, since it may be a process id or an incident id.
  EXPECT_EQ(resume.resumeTarget, "4242");
  EXPECT_EQ(Parse({"resume", "inc-00ab"}, ok, error).resumeTarget, "inc-00ab");
  EXPECT_TRUE(Parse({"--respond", "stop", "--respond-on-read"}, ok, error).respondOnRead);
  EXPECT_EQ(resume.alertFile, "/x");
  EXPECT_EQ(Parse({}, ok, error).respond, ResponseAction::kNone);
}

TEST(ResponseOptions, RefusedCommandLines) {
  // The first two rows give the same conflict in both flag orders, so the check cannot depend on
  // which flag is read first.
  const struct {
    std::vector<const char*> arguments;
    const char* message;
  } refused[] = {
      {{"--respond", "stop", "--source", "inotify"}, "--respond needs fanotify"},
      {{"--source=inotify", "--respond=kill"}, "--respond needs fanotify"},
      {{"--respond", "suspend"}, "--respond takes none, stop, kill or freeze"},
      {{"--heal", "--keep"}, "--heal cannot be used with --keep"},
      {{"--heal", "--mode", "0"}, "--heal replants with planting mode 1"},
      {{"demo", "--heal"}, "does not apply"},
      {{"--ignore-uid", "no-such-user-dq16"}, "--ignore-uid takes"},
      {{"--ignore-uid", "-3"}, "--ignore-uid takes"},
      {{"--ignore-unit", "backup.socket"}, "--ignore-unit takes"},
      {{"--ignore-unit", "a/b.service"}, "--ignore-unit takes"},
      {{"--ignore-unit", ".service"}, "--ignore-unit takes"},
      {{"resume"}, "resume needs the incident id or the process id"},
      {{"resume", "abc"}, "resume takes an incident id (inc-...) or a process id"},
      {{"resume", "0"}, "resume takes an incident id (inc-...) or a process id"},
      {{"resume", "12", "13"}, "unexpected argument"},
      {{"status", "--respond", "stop"}, "does not apply"},
  };
  for (const auto& entry : refused) {
    bool ok = true;
    std::string error;
    Parse(entry.arguments, ok, error);
    EXPECT_FALSE(ok) << entry.message;
    // The expected text need only be part of the message, so a row can hold just its telling
    // words.
    EXPECT_NE(error.find(entry.message), std::string::npos) << error;
  }
}

TEST(ResponseOptions, HelpNamesEveryFlagAndWarnsOfTheHoles) {
  const std::string help = UsageText();
  // The last two entries are phrases from the warnings, so rewording the help means changing them
  // here too.
  for (const char* text : {"--respond ACTION", "--heal", "--ignore-exe PATH", "--ignore-uid UID",
                           "--ignore-unit NAME.service", "resume INCIDENT|PID", "--respond-on-read",
                           "hole an attacker can aim", "never another"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace Decoyd
