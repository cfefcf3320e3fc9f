// decoyd's commands run to their end: the demo's figures, refusals of bad
// input before anything is planted, and the informational commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

// The figure the demo prints after "<label>: ", or -1.
long Figure(const std::string& output, const std::string& label) {
  // Takes the first place where the label is followed by a colon and a space, and skips those two
  // characters as well. stol stops at the first character that is no digit, so the label followed
  // by ": 12" and a line end gives 12.
  const size_t at = output.find(label + ": ");
  if (at == std::string::npos) return -1;
  return std::stol(output.substr(at + label.size() + 2));
}

// Both labels are searched for in the demo's output, so they must match its wording to the letter.
// After a change of wording Figure gives -1, which the checks on the first label turn into a
// failure.
constexpr const char* kRewrittenBefore = "user files rewritten before the first alert";
constexpr const char* kRewrittenOnTheWay = "user files rewritten while the alert was on its way";

// Pairs the order the decoys' names sort in with the direction the demo walks the files, so that
// the decoys come first in that walk.
struct DemoCase {
  const char* name;
  const char* order;  // the rules' setting
  bool reverseWalk;
};

// GoogleTest finds this by the argument's type when it describes a parameter. Without it, the
// parameter would be shown as raw bytes.
void PrintTo(const DemoCase& demo, std::ostream* out) {
  *out << demo.name;
}

class DemoTest : public testing::TestWithParam<DemoCase> {};

// Writes a rules file for the case, widens it from one folder to five, runs the demo on it to its
// end and reads the figures from what it printed.
TEST_P(DemoTest, DecoysSortedAheadOfTheWalkStopItBeforeAnyUserFile) {
  const DemoCase& demo = GetParam();
  Sandbox rules;  // only holds the rules file
  const std::string rulesFile =
      rules.WriteRules(R"(".docx", ".pdf", ".txt", ".xlsx", ".jpg", ".png")", demo.order);
  // The demo's sandbox: every user folder gets decoys, the home folder too.
  std::string text;
  {
    std::ifstream in(rulesFile);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // This must match the text WriteRules puts in the file. If it does not, find gives npos and
  // replace throws, so the test fails instead of running with decoys in one folder only.
  const std::string single = R"(["%DOCUMENTS%"])";
  text.replace(text.find(single), single.size(),
               R"(["%USER%", "%DESKTOP%", "%DOCUMENTS%", "%DOWNLOADS%", "%PICTURES%"])");
  // The unnamed stream closes at the end of this statement, so the whole text is in the file
  // before the demo starts.
  std::ofstream(rulesFile) << text;

  // Only the path is chosen here. The demo has to make the folder itself, since it refuses one
  // that it did not make.
  const std::string sandbox = rules.Root() + "/demo";
  std::vector<std::string> arguments = {"demo", "--rules", rulesFile, "--sandbox", sandbox};
  if (demo.reverseWalk) arguments.push_back("--reverse");
  const Finished finished = RunToEnd(arguments, 30s);
  ASSERT_EQ(finished.exitStatus, 0) << finished.standardOutput << finished.standardError;
  const long before = Figure(finished.standardOutput, kRewrittenBefore);
  // Printed on a passing run too, so the log keeps both figures. The second one is not checked, as
  // it depends on how fast the alert travels.
  std::cout << "[ figure   ] " << demo.order << (demo.reverseWalk ? ", reverse" : ", ascending")
            << " walk: " << kRewrittenBefore << ": " << before << "; " << kRewrittenOnTheWay << ": "
            << Figure(finished.standardOutput, kRewrittenOnTheWay) << "\n";
  // A missing figure fails here as well, since Figure then gives -1.
  EXPECT_EQ(before, 0) << finished.standardOutput;
  EXPECT_NE(finished.standardOutput.find("\"event\":{\"kind\":\"alert\""), std::string::npos);
  // The touches that follow the first alert are handled as the demo ends, not
  // reported as dropped.
  EXPECT_EQ(finished.standardOutput.find("alerts-dropped"), std::string::npos)
      << finished.standardOutput;
  EXPECT_FALSE(std::filesystem::exists(sandbox)) << "the demo did not clean up";
}

INSTANTIATE_TEST_SUITE_P(Orders, DemoTest,
                         testing::Values(DemoCase{"FirstListAscending", "firstList", false},
                                         DemoCase{"LastListReverse", "lastList", true}),
                         [](const testing::TestParamInfo<DemoCase>& test) {
                           return std::string(test.param.name);
                         });

// With no --rules the order of decoys and walk is not set by the test, so files may be rewritten
// before the first alert. The figure therefore only has to be there, which 0 or more shows.
TEST(DemoDefault, RunsTheExampleRulesAndCleansUp) {
  Sandbox scratch;
  const std::string sandbox = scratch.Root() + "/demo";
  const Finished finished = RunToEnd({"demo", "--sandbox", sandbox}, 30s);
  ASSERT_EQ(finished.exitStatus, 0) << finished.standardOutput << finished.standardError;
  EXPECT_GE(Figure(finished.standardOutput, kRewrittenBefore), 0) << finished.standardOutput;
  EXPECT_NE(finished.standardOutput.find("c/tolodecoyfile"), std::string::npos);
  EXPECT_EQ(finished.standardOutput.find("alerts-dropped"), std::string::npos)
      << finished.standardOutput;
  EXPECT_FALSE(std::filesystem::exists(sandbox));
}

// The folder exists already and holds a file of someone else's. The run must fail, say why, and
// leave that file where it is.
TEST(DemoSandboxSafety, RefusesAFolderItDidNotMake) {
  Sandbox scratch;
  const std::string foreign = scratch.Root() + "/foreign";
  std::filesystem::create_directories(foreign);
  std::ofstream(foreign + "/keep.txt") << "not the demo's";
  const Finished finished = RunToEnd({"demo", "--sandbox", foreign});
  EXPECT_NE(finished.exitStatus, 0);
  EXPECT_NE(finished.standardError.find("not a decoyd demo sandbox"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(foreign + "/keep.txt"));
}

// A way to start decoyd wrongly, and the words its message must hold.
struct BadInput {
  const char* name;
  // A function rather than a list, because the table is built before any sandbox exists. The test
  // calls it with its own sandbox, and the function may write files there before it returns the
  // flags that point to them.
  std::function<std::vector<std::string>(const Sandbox&)> flags;
  const char* message;
  int exitStatus = -1;  // the status decoyd must exit with; -1: any but 0
};

// --rules with a file in the sandbox holding `json`.
std::function<std::vector<std::string>(const Sandbox&)> RulesFileHolding(std::string json) {
  // The text is captured by value, because the function runs long after this call and its
  // parameter are gone.
  return [json](const Sandbox& sandbox) {
    const std::string rules = sandbox.Root() + "/refused.json";
    std::ofstream(rules) << json;
    return std::vector<std::string>{"--rules", rules};
  };
}

// A document with a complete "meta" and then `rest`.
std::string WithFullMeta(const std::string& rest) {
  // The fixed part ends in a comma, so `rest` must hold at least one member, without the closing
  // brace.
  return R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t",
    "keyid": "q7k"}, )" +
         rest + "}";
}

// A document with one rule whose settings object is `settings`.
std::string WithOneRule(const std::string& settings) {
  // The settings land in the inner "rules" object of the single rule, beside that rule's own meta.
  // Passing {} therefore gives a rule that is there but sets nothing.
  return WithFullMeta(R"("rules": [{"meta": {"name": "r", "description": "d"}, "rules": )" +
                      settings + "}]");
}

// Each row gives a test name, the flags that make the start go wrong and a part of the message
// expected on standard error. The rows for unknown names also ask for exit status 2; the others
// leave the status at -1 and accept any failure.
const BadInput kBadInputs[] = {
    {"MissingLibrary",
     [](const Sandbox&) {
       return std::vector<std::string>{"--module", "/nonexistent/libqmt_decoy.so"};
     },
     "cannot load the module library"},
    {"LibraryThatIsNoLibrary",
     [](const Sandbox& sandbox) {
       // The file exists under the library's usual name, so it is the content that makes loading
       // fail, not a missing path.
       const std::string fake = sandbox.Root() + "/libqmt_decoy.so";
       std::ofstream(fake) << "not an ELF file";
       return std::vector<std::string>{"--module", fake};
     },
     "cannot load the module library"},
    {"LibraryWithoutEntryPoints",
     [](const Sandbox&) {
       // This is a genuine shared library, named without a slash so that the dynamic linker
       // searches for it. It lacks the two functions, so the refusal has to come from the check
       // for them.
       return std::vector<std::string>{"--module", "libz.so.1"};
     },
     "does not export Init and Uninit"},
    {"DataFolderThatCannotBeCreated",
     [](const Sandbox& sandbox) {
       // A folder cannot be created below a plain file, not even by root, so this case does not
       // depend on who runs the tests.
       const std::string file = sandbox.Root() + "/plain-file";
       std::ofstream(file) << "x";
       return std::vector<std::string>{"--data-dir", file + "/data"};
     },
     "cannot create the data folder"},
    {"RulesFileThatIsAFolder",
     [](const Sandbox& sandbox) {
       // An existing path of the wrong type, as opposed to the absent file of the next case.
       return std::vector<std::string>{"--rules", sandbox.Documents()};
     },
     "cannot read the rules file"},
    {"MissingRulesFile",
     [](const Sandbox& sandbox) {
       return std::vector<std::string>{"--rules", sandbox.Root() + "/none.json"};
     },
     "cannot read the rules file"},
    {"RulesFileThatIsNotJson",
     [](const Sandbox& sandbox) {
       const std::string rules = sandbox.Root() + "/bad.json";
       std::ofstream(rules) << "{\"meta\": {";
       return std::vector<std::string>{"--rules", rules};
     },
     "is not valid JSON"},
    {"RulesFileTooLarge",
     [](const Sandbox& sandbox) {
       const std::string rules = sandbox.Root() + "/large.json";
       // Valid JSON that is only too long: 34 characters before the padding, 10240 of padding and
       // 2 after it make 10276. The padding sits under a name no rules document has, yet the
       // message expected is the one about size.
       std::ofstream(rules) << "{\"meta\": {}, \"rules\": [], \"pad\": \""
                            << std::string(10240, 'x') << "\"}";
       return std::vector<std::string>{"--rules", rules};
     },
     "the module reads at most"},
    {"RulesWithoutMeta",
     [](const Sandbox& sandbox) {
       const std::string rules = sandbox.Root() + "/nometa.json";
       std::ofstream(rules) << "{\"rules\": []}";
       return std::vector<std::string>{"--rules", rules};
     },
     "needs a \"meta\" object"},
    // Documents the module would refuse in part, or plant nothing from.
    {"RulesMetaWithoutKeyId",
     RulesFileHolding(R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t"},
       "rules": [{"meta": {"name": "r", "description": "d"}, "rules": {"extensions": [".txt"]}}]})"),
     "\"meta\" needs the string \"keyid\""},
    {"RulesWithAnEmptyRuleList", RulesFileHolding(WithFullMeta(R"("rules": [])")),
     "or it plants nothing"},
    {"RuleWithoutSettings", RulesFileHolding(WithOneRule("{}")),
     "rules[0]: needs a non-empty settings object"},
    {"ExtensionThatLeavesTheFolder",
     RulesFileHolding(WithOneRule(R"({"extensions": ["\\..\\x.txt"]})")), "holds a separator"},
    {"ListElementThatIsNoString", RulesFileHolding(WithOneRule(R"({"keywords": ["salary", 7]})")),
     "\"keywords\"[1] is not a string"},
    {"NestedTooDeep", RulesFileHolding(WithFullMeta(R"("x": [[[[[[[[1]]]]]]]], "rules": [])")),
     "deeper than 8 levels"},
    // A misspelt name at each level of the document: the module would ignore
    // it and plant with the defaults.
    {"MisspeltCreateInFolders", RulesFileHolding(WithFullMeta(R"("rules": [
       {"meta": {"name": "a", "description": "d"}, "rules": {"extensions": [".txt"]}},
       {"meta": {"name": "b", "description": "d"}, "rules": {"keywords": ["x"]}},
       {"meta": {"name": "c", "description": "d"}, "rules": {"createInFolder": ["C:\\x"]}}])")),
     "unknown setting 'createInFolder' in rule 3; did you mean 'createInFolders'?", 2},
    {"MisspeltKeywords", RulesFileHolding(WithOneRule(R"({"keyword": ["salary"]})")),
     "unknown setting 'keyword' in rule 1; did you mean 'keywords'?", 2},
    {"MisspeltExtensions", RulesFileHolding(WithOneRule(R"({"extension": [".txt"]})")),
     "unknown setting 'extension' in rule 1; did you mean 'extensions'?", 2},
    {"MisspeltFirstList", RulesFileHolding(WithOneRule(R"({"frstList": true})")),
     "unknown setting 'frstList' in rule 1; did you mean 'firstList'?", 2},
    {"MisspeltDocumentMeta",
     RulesFileHolding(R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t",
       "keyId": "q7k"}, "rules": [{"meta": {"name": "r", "description": "d"},
       "rules": {"extensions": [".txt"]}}]})"),
     "unknown setting 'keyId' in the document's meta; did you mean 'keyid'?", 2},
    {"MisspeltRuleMeta",
     RulesFileHolding(WithFullMeta(R"("rules": [{"meta": {"name": "r", "descripton": "d"},
       "rules": {"extensions": [".txt"]}}])")),
     "unknown setting 'descripton' in the meta of rule 1; did you mean 'description'?", 2},
    {"MisspeltRuleMember",
     RulesFileHolding(WithFullMeta(R"("rules": [{"meta": {"name": "r", "description": "d"},
       "rule": {"extensions": [".txt"]}}])")),
     "unknown setting 'rule' in rule 1 (beside its meta); did you mean 'rules'?", 2},
    {"MisspeltTopLevel",
     RulesFileHolding(WithFullMeta(R"("rulez": [{"meta": {"name": "r", "description": "d"},
       "rules": {"extensions": [".txt"]}}])")),
     "unknown setting 'rulez' in the document; did you mean 'rules'?", 2},
    {"UnknownSettingFarFromAny", RulesFileHolding(WithOneRule(R"({"colour": "red"})")),
     "unknown setting 'colour' in rule 1; the known settings there are 'createInFolders'", 2},
    {"UnknownFlag", [](const Sandbox&) { return std::vector<std::string>{"--frobnicate"}; },
     "unknown flag"},
};

// Makes GoogleTest show the case's name, as the struct holds a function that has no readable form.
void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class BadInputTest : public testing::TestWithParam<BadInput> {};

// Starts decoyd with a good set of arguments that one case spoils, then checks the message, the
// exit status and that the drive holds the same files as before.
TEST_P(BadInputTest, ClearMessageNonZeroExitNothingPlanted) {
  Sandbox sandbox;
  // Good rules and the sandbox first: a case's own flags come later and
  // replace them.
  std::vector<std::string> arguments = sandbox.RunArguments("inotify", sandbox.WriteRules());
  for (const std::string& flag : GetParam().flags(sandbox)) arguments.push_back(flag);
  // Taken after the case's function has run, so that a file it wrote for itself cannot be mistaken
  // for something decoyd planted.
  const std::vector<std::string> filesBefore = sandbox.FilesOnDrive();

  const Finished finished = RunToEnd(arguments, 10s);
  EXPECT_NE(finished.exitStatus, 0);
  // The specific status is compared only where the row gives one; the check above covers the
  // others.
  if (GetParam().exitStatus != -1) {
    EXPECT_EQ(finished.exitStatus, GetParam().exitStatus);
  }
  EXPECT_NE(finished.standardError.find(GetParam().message), std::string::npos)
      << finished.standardError;
  EXPECT_EQ(finished.standardError.find("decoyd: ready"), std::string::npos);
  // Alerts go to standard output, so anything there would mean that decoyd got further than
  // reading its input.
  EXPECT_TRUE(finished.standardOutput.empty()) << finished.standardOutput;
  EXPECT_EQ(sandbox.FilesOnDrive(), filesBefore) << "something was planted";
}

// The row's name becomes the end of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& test) {
                           return std::string(test.param.name);
                         });

// Every example rules file the documentation points to is taken whole: no
// setting in it is refused as unknown.
class ExampleRulesTest : public testing::TestWithParam<const char*> {};

// Runs decoyd on the example file as it stands, not on a copy. Reaching readiness shows that the
// file was accepted, and the search of standard error also catches an unknown setting that was
// reported without ending the start.
TEST_P(ExampleRulesTest, IsAcceptedAndPlanted) {
  Sandbox sandbox;
  const std::string rules = std::string(DECOYD_TEST_EXAMPLES) + "/" + GetParam();
  ASSERT_TRUE(std::filesystem::exists(rules)) << rules;
  Daemon daemon(sandbox.RunArguments("inotify", rules));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  EXPECT_EQ(daemon.StandardError().find("unknown setting"), std::string::npos)
      << daemon.StandardError();
  EXPECT_EQ(daemon.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRulesTest,
                         testing::Values("decoy-rules.json", "decoy-rules-settings.json",
                                         "decoy-rules-windows.json"),
                         [](const testing::TestParamInfo<const char*>& test) {
                           std::string name;
                           // The loop stops at the first dot, so each name listed must hold one.
                           // Dropping the hyphens makes "decoy-rules.json" into "decoyrules",
                           // since GoogleTest takes no hyphen in a test name.
                           for (const char* c = test.param; *c != '.'; ++c) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(InformationalCommands, HelpAndVersionPrintAndSucceed) {
  const Finished help = RunToEnd({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* word : {"status", "clean", "demo", "--block", "--keep", "--ignore-exe"}) {
    EXPECT_NE(help.standardOutput.find(word), std::string::npos) << word;
  }
  const Finished version = RunToEnd({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // rfind with position 0 can match only at the very start, so this asks that the output begins
  // with the program's name.
  EXPECT_EQ(version.standardOutput.rfind("decoyd ", 0), 0u) << version.standardOutput;
}

// Plants with decoyd, ends it, deletes one decoy by hand and compares what status says in text and
// in JSON. Bob's decoys could not be written, so they must be told apart from the deleted one.
TEST(StatusCommand, ListsEveryDecoyAndTellsDeletedFromNeverWritten) {
  Sandbox sandbox;
  // A profile without its Documents folder: its decoys are registered but
  // cannot be written.
  const std::string bob = sandbox.Drive() + "/Users/bob";
  std::filesystem::create_directories(bob);
  std::vector<std::string> run = sandbox.RunArguments("inotify", sandbox.WriteRules());
  // Without --keep the decoys would go when decoyd ends, and status would have nothing to compare.
  run.push_back("--keep");
  {
    // The inner scope ends the daemon before status runs and before the test deletes a decoy, so
    // the deletion is not something a running decoyd sees.
    Daemon daemon(run);
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    ASSERT_EQ(daemon.Terminate(), 0);
  }
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  // One decoy is deleted and at least one more must remain, or the check for present decoys would
  // look at nothing.
  ASSERT_GE(decoys.size(), 2u);
  std::filesystem::remove(decoys.front());

  std::vector<std::string> status = {"status"};
  for (const std::string& flag : sandbox.Flags()) status.push_back(flag);
  const Finished listed = RunToEnd(status);
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  EXPECT_NE(listed.standardOutput.find("MISSING " + decoys.front()), std::string::npos)
      << listed.standardOutput;
  // Starts at 1 because decoy 0 is the deleted one.
  for (size_t i = 1; i < decoys.size(); ++i) {
    EXPECT_NE(listed.standardOutput.find("present " + decoys[i]), std::string::npos) << decoys[i];
  }
  EXPECT_NE(listed.standardOutput.find("present " + sandbox.Drive() + "/tolodecoyfile"),
            std::string::npos);
  size_t notWritten = 0;
  // Counts the lines by searching on from one character past each match; without that step the
  // same line would be found forever. How many decoys bob gets varies, so the count is kept for
  // the summary and the JSON to be compared with.
  for (size_t at = 0;
       (at = listed.standardOutput.find("NOT WRITTEN " + bob + "/", at)) != std::string::npos;
       ++at) {
    ++notWritten;
  }
  // One or two decoys per extension in bob's missing Documents.
  EXPECT_GE(notWritten, 3u) << listed.standardOutput;
  EXPECT_LE(notWritten, 6u) << listed.standardOutput;
  // A decoy that never reached the disk must not look as if somebody had deleted it.
  EXPECT_EQ(listed.standardOutput.find("MISSING " + bob), std::string::npos)
      << listed.standardOutput;
  EXPECT_NE(listed.standardOutput.find("1 missing, " + std::to_string(notWritten) + " not written"),
            std::string::npos)
      << listed.standardOutput;

  // The same in the JSON form.
  status.push_back("--json");
  const Finished json = RunToEnd(status);
  ASSERT_EQ(json.exitStatus, 0) << json.standardError;
  rapidjson::Document registry;
  registry.Parse(json.standardOutput.c_str());
  ASSERT_TRUE(registry.IsObject()) << json.standardOutput;
  // Counts the decoys by state across all folders, so that the totals can be compared with those
  // of the text form.
  std::map<std::string, size_t> states;
  for (const auto& folder : registry["folders"].GetArray()) {
    for (const auto& decoy : folder["decoys"].GetArray()) {
      const std::string state = decoy["state"].GetString();
      ++states[state];
      // The boolean and the state are two views of one fact, and a decoy that is missing or was
      // not written must have it false.
      EXPECT_EQ(decoy["present"].GetBool(), state == "present") << decoy["path"].GetString();
      if (decoy["path"].GetString() == decoys.front()) {
        EXPECT_EQ(state, "missing");
      }
    }
  }
  EXPECT_EQ(states["missing"], 1u);
  EXPECT_EQ(states["not_written"], notWritten);
  EXPECT_EQ(states["present"], decoys.size());  // the marker decoy makes up for the deleted one

  // The run was told to keep its decoys, so clean is used at the end to remove them, with the same
  // sandbox flags.
  std::vector<std::string> clean = {"clean"};
  for (const std::string& flag : sandbox.Flags()) clean.push_back(flag);
  EXPECT_EQ(RunToEnd(clean).exitStatus, 0);
}

// An inotify limit of a user namespace, and what decoyd must say when it is
// 0 there: the limit named is the one in force, not the system-wide one.
struct InotifyLimitCase {
  const char* name;
  const char* setting;  // below /proc/sys/user
  const char* message;
  const char* advice;
};

// Both messages name a system-wide setting but must give the value 0, which holds only inside the
// namespace. The two limits are met at different moments of the start, so together they cover
// failing before planting and after it.
const InotifyLimitCase kInotifyLimits[] = {
    // Reached at the first watch, after planting: the decoys must go again.
    {"Watches", "max_inotify_watches",
     "the inotify watch limit is reached (fs.inotify.max_user_watches = 0)",
     "sysctl fs.inotify.max_user_watches="},
    // Reached before anything is planted.
    {"Instances", "max_inotify_instances",
     "the inotify instance limit is reached (fs.inotify.max_user_instances = 0)",
     "sysctl fs.inotify.max_user_instances="},
};

// Gives GoogleTest the case's name to show in place of the struct's bytes.
void PrintTo(const InotifyLimitCase& limit, std::ostream* out) {
  *out << limit.name;
}

class InotifyLimitTest : public testing::TestWithParam<InotifyLimitCase> {};

// Runs decoyd in a user namespace whose inotify limit was set to 0 just before, so the machine's
// own limit stays as it is. It then checks the explanation, the advice and that the drive holds no
// decoy.
TEST_P(InotifyLimitTest, ReachedLimitIsExplainedAndNoDecoyIsLeft) {
  const std::string setting = std::string("/proc/sys/user/") + GetParam().setting;
  // Tries the same steps without decoyd first. If this fails, the machine does not allow them, and
  // the test is skipped rather than blamed on decoyd.
  if (std::system(("unshare -Ur sh -c 'echo 0 > " + setting + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine gives no user namespace whose inotify limits can be set";
  }
  // decoyd's command line is appended to this one. The last "sh" fills $0, so that "$@" is exactly
  // that command line, and exec puts decoyd in the shell's place, so the exit status seen is its
  // own.
  const std::vector<std::string> limited = {
      "unshare", "-Ur", "sh", "-c", "echo 0 > " + setting + " && exec \"$@\"", "sh"};
  Sandbox sandbox;
  const Finished finished =
      RunToEndThrough(limited, sandbox.RunArguments("inotify", sandbox.WriteRules()), 20s);
  EXPECT_NE(finished.exitStatus, 0);
  for (const char* words : {GetParam().message, GetParam().advice}) {
    EXPECT_NE(finished.standardError.find(words), std::string::npos) << finished.standardError;
  }
  EXPECT_EQ(finished.standardError.find("decoyd: ready"), std::string::npos);
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty()) << "decoys were left behind";
  // The decoy at the top of the drive lies outside the Documents folder and needs its own check.
  EXPECT_FALSE(std::filesystem::exists(sandbox.Drive() + "/tolodecoyfile"));
}

INSTANTIATE_TEST_SUITE_P(Limits, InotifyLimitTest, testing::ValuesIn(kInotifyLimits),
                         [](const testing::TestParamInfo<InotifyLimitCase>& test) {
                           return std::string(test.param.name);
                         });

// Names from users reach status escaped, a decoy that something else
// replaced is told by its bytes, and what an encryptor leaves beside a
// decoy is listed and kept.
TEST(StatusCommand, EscapesNamesAndTellsReplacedDecoysAndFilesBesideThem) {
  Sandbox sandbox;
  // A profile whose name sets the terminal's title and rings its bell.
  const std::string hostile = sandbox.Drive() + "/Users/mal\x1b]0;pwn\x07ory";
  // The Documents folder is made too, so that decoys can be written there and status has paths
  // with this name to print.
  std::filesystem::create_directories(hostile + "/Documents");
  std::vector<std::string> run = sandbox.RunArguments("inotify", sandbox.WriteRules());
  run.push_back("--keep");
  {
    Daemon daemon(run);
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    ASSERT_EQ(daemon.Terminate(), 0);
  }
  std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_GE(decoys.size(), 3u);
  // Sorting settles which decoys take which part: the first is overwritten, the second gets a file
  // beside it and the rest stay as planted.
  std::sort(decoys.begin(), decoys.end());
  const std::string replaced = decoys[0];
  // The new name is the decoy's full name with a suffix. The decoy itself is left alone, so it
  // must still be reported as present.
  const std::string encrypted = decoys[1] + ".enc";
  {
    // The path stays and only the bytes change, so a check that the file exists would not notice
    // the difference.
    std::ofstream(replaced, std::ios::trunc) << "her own text, saved over the name\n";
    std::ofstream(encrypted) << "ciphertext";
  }

  std::vector<std::string> status = {"status"};
  for (const std::string& flag : sandbox.Flags()) status.push_back(flag);
  const Finished listed = RunToEnd(status);
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  const std::string& out = listed.standardOutput;
  // Looks for the raw escape and bell bytes anywhere in the output, not only on the lines for this
  // profile.
  EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << "a control character got out";
  EXPECT_NE(out.find("mal\\u001b]0;pwn\\u0007ory/Documents"), std::string::npos) << out;
  EXPECT_NE(out.find("REPLACED, kept " + replaced + "\n"), std::string::npos) << out;
  // The line end belongs to the search: the encrypted file's path begins with this decoy's path,
  // and without it the longer path could match.
  EXPECT_NE(out.find("present " + decoys[1] + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("BESIDE IT, not decoyd's, kept: " + encrypted + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(", 1 replaced, 1 files beside decoys"), std::string::npos) << out;

  status.push_back("--json");
  const Finished json = RunToEnd(status);
  ASSERT_EQ(json.exitStatus, 0) << json.standardError;
  EXPECT_EQ(json.standardOutput.find_first_of("\x1b\x07"), std::string::npos);
  rapidjson::Document registry;
  registry.Parse(json.standardOutput.c_str());
  ASSERT_TRUE(registry.IsObject()) << json.standardOutput;
  std::map<std::string, std::string> states;
  // Maps a decoy's path to the files listed beside it; a decoy without any gets no entry.
  std::map<std::string, std::vector<std::string>> beside;
  for (const auto& folder : registry["folders"].GetArray()) {
    for (const auto& decoy : folder["decoys"].GetArray()) {
      states[decoy["path"].GetString()] = decoy["state"].GetString();
      for (const auto& file : decoy["files_beside"].GetArray()) {
        beside[decoy["path"].GetString()].push_back(file.GetString());
      }
    }
  }
  EXPECT_EQ(states[replaced], "replaced");
  EXPECT_EQ(states[decoys[1]], "present");
  // Compares the whole list, so a second file listed beside this decoy would fail as well.
  EXPECT_EQ(beside[decoys[1]], std::vector<std::string>{encrypted});
  EXPECT_TRUE(std::filesystem::exists(encrypted));
}

// The decoys in `folder` (names carrying the key id "k9").
std::set<std::string> DecoysIn(const std::string& folder) {
  std::set<std::string> decoys;
  // With the error code, a folder that cannot be opened gives an empty set instead of an
  // exception.
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(folder, code)) {
    if (entry.path().filename().string().find("k9") != std::string::npos) {
      decoys.insert(entry.path().string());
    }
  }
  return decoys;
}

// A decoy the heal plants is watched from its creation: an open of it while
// the module still plants the other folders, before decoyd watches the new
// decoys one by one, is alerted all the same.
TEST(HealCommand, AnOpenOfANewDecoyBeforeTheHealEndsIsAlerted) {
  if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  Sandbox sandbox;
  // The folder opened first is planted first; the others make the heal last.
  std::vector<std::string> folders = {sandbox.Documents()};
  for (const char* user : {"bob", "carol", "dave", "erin", "frank", "grace", "heidi"}) {
    folders.push_back(sandbox.Drive() + "/Users/" + user + "/Documents");
    std::filesystem::create_directories(folders.back());
  }
  std::string extensions;
  // Builds a quoted, comma-separated list from ".e0" to ".e23". Only the first item goes without a
  // comma, and the 24 extensions give the heal enough to plant for the test to get in between.
  for (int i = 0; i < 24; ++i) extensions += (i ? ", \".e" : "\".e") + std::to_string(i) + "\"";
  std::vector<std::string> arguments =
      sandbox.RunArguments("fanotify", sandbox.WriteRules(extensions));
  // Every open counts, uncapped: they all come from this test's executable.
  for (const char* flag : {"--heal", "--window", "0", "--alert-cap", "0"}) {
    arguments.push_back(flag);
  }
  Daemon daemon(arguments, 30s);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // Records the decoys of the first planting in all eight folders, so that the thread below can
  // tell new ones from old.
  std::set<std::string> before;
  for (const std::string& folder : folders) before.merge(DecoysIn(folder));
  ASSERT_FALSE(before.empty());

  // Opens every new decoy once, as soon as it appears, until the heal is done.
  std::set<std::string> opened;
  // The flag is shared between the threads and so is atomic. The set of opened decoys needs no
  // lock, because this thread reads it only after the join.
  std::atomic<bool> healed{false};
  std::thread toucher([&] {
    while (!healed) {
      for (const std::string& folder : folders) {
        // The folder is listed afresh on each pass, which is how decoys that the heal has just
        // planted are found.
        for (const std::string& decoy : DecoysIn(folder)) {
          if (before.count(decoy) != 0 || opened.count(decoy) != 0) continue;
          const int file = open(decoy.c_str(), O_RDONLY);
          // A decoy may vanish between the listing and the open. Only an open that succeeded is
          // recorded, since only that one has to give an alert.
          if (file < 0) continue;
          close(file);
          opened.insert(decoy);
        }
      }
    }
  });
  // The deletion sets off the heal. It comes after the thread has been started, so that the opens
  // can begin with the first new decoy.
  ASSERT_EQ(unlink(sandbox.DecoysInDocuments().front().c_str()), 0);
  // The result is kept and checked only after the join: a failed ASSERT returns at once, and
  // destroying a thread that was not joined ends the whole test program.
  const bool done = daemon.AwaitMessage("decoyd: healed: watching", 20s);
  healed = true;
  toucher.join();
  ASSERT_TRUE(done) << daemon.StandardError();

  std::set<std::string> alerted;
  for (const rapidjson::Document& alert : daemon.AlertsWithin(2s)) {
    // Other actions are left out, such as the deletion that started the heal, so that they cannot
    // stand in for a missing open.
    if (Text(alert, "event.action") == "open") alerted.insert(Text(alert, "file.path"));
  }
  // If the thread had opened nothing, the loop below would pass without checking anything.
  EXPECT_FALSE(opened.empty());
  for (const std::string& decoy : opened) {
    EXPECT_EQ(alerted.count(decoy), 1u) << decoy << " was opened during the heal, unseen";
  }
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

// Healing after a deletion in one folder plants every folder again; the
// decoys of the other folders stay watched until the module removes them,
// so that each open of one that succeeds during the heal is alerted.
TEST(HealCommand, EveryOpenOfAnotherFoldersDecoyDuringTheHealIsAlerted) {
  if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  Sandbox sandbox;
  // Enough folders and decoys that planting them all again takes a while.
  std::vector<std::string> others;
  for (const char* user : {"bob", "carol", "dave", "erin", "frank", "grace"}) {
    others.push_back(sandbox.Drive() + "/Users/" + user + "/Documents");
    std::filesystem::create_directories(others.back());
  }
  std::string extensions;
  for (int i = 0; i < 24; ++i) extensions += (i ? ", \".e" : "\".e") + std::to_string(i) + "\"";
  std::vector<std::string> arguments =
      sandbox.RunArguments("fanotify", sandbox.WriteRules(extensions));
  // The test compares the number of opens with the number of alerts, so repeated opens of one
  // decoy must not be merged into one alert.
  for (const char* flag : {"--heal", "--window", "0"}) arguments.push_back(flag);
  Daemon daemon(arguments, 30s);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> planted = sandbox.DecoysInDocuments();
  ASSERT_FALSE(planted.empty());
  std::string touched;
  // Any decoy of the last folder will do; the loop keeps the last one the listing gives.
  for (const auto& entry : std::filesystem::directory_iterator(others.back())) {
    if (entry.path().filename().string().find("k9") != std::string::npos) {
      touched = entry.path().string();
    }
  }
  ASSERT_FALSE(touched.empty()) << "no decoy in " << others.back();

  // Opens the other folder's decoy until the heal removes it.
  size_t opened = 0;
  std::thread toucher([&] {
    // The time limit lets the join return even if the heal never removes the decoy. The check
    // after the join then finds the file still there and fails.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      const int file = open(touched.c_str(), O_RDONLY);
      // The first open that fails means the decoy is gone, so the thread ends there and does not
      // count that attempt.
      if (file < 0) return;
      close(file);
      ++opened;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Lets some opens happen before the heal starts, so that the count spans the time before it and
  // the time up to the decoy's removal.
  std::this_thread::sleep_for(50ms);
  // The deleted decoy lies in a different folder from the one being opened, which leaves the
  // opened decoy in place until the heal reaches it.
  ASSERT_EQ(unlink(planted.front().c_str()), 0);
  toucher.join();
  ASSERT_FALSE(std::filesystem::exists(touched)) << "the heal did not plant again";
  EXPECT_TRUE(daemon.AwaitMessage("decoyd: healed: watching", 10s)) << daemon.StandardError();

  size_t alerted = 0;
  for (const rapidjson::Document& alert : daemon.AlertsWithin(2s)) {
    // Both conditions are needed: the deletion concerns another path, and other actions on this
    // decoy are not opens.
    if (Text(alert, "file.path") == touched && Text(alert, "event.action") == "open") ++alerted;
  }
  EXPECT_GT(opened, 0u);
  // Asks for equality, so an alert reported twice fails just like an open that gave none. The
  // count was raised only after a successful open, which keeps the failed last attempt out of it.
  EXPECT_EQ(alerted, opened) << "opens of a decoy went unseen during the heal";
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

}  // namespace
}  // namespace DecoydTest
