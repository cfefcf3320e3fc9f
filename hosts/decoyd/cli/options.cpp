/*
 * Turns the command line into an `Options` value and builds the --help text from the same flag
 * table. ParseOptions takes an optional leading command, then ArgumentReader hands out the
 * arguments one by one, FindFlag picks the table row that fits the command, and that row's setter
 * checks and stores the value. Conflicts between flags are looked for after the last argument,
 * because flags may come in any order. The first error ends the parse.
 */
#include "hosts/decoyd/cli/options.h"

#include <pwd.h>

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace Decoyd {
namespace {

// Accepts plain decimal digits: from_chars skips no spaces, takes no '+' and, for an unsigned
// type, no '-', so "", " 5", "+5" and "-1" fail. `value` is written only on success, so a caller
// may pass an option directly and keep its default when the text is refused.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t& value) {
  uint32_t parsed = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Fails when there are no digits or more than 32 bits can hold, when text is left over ("10s"
  // stops at 's'), or when the number is above `max`: with 255 as the bound, "255" passes and
  // "256" does not.
  if (status != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  value = parsed;
  return true;
}

// A user id, or a user name that the user database knows.
bool ParseUser(const std::string& text, uid_t& uid) {
  uint32_t number = 0;
  // A number is taken as an id without asking the user database, so a name made of digits is read
  // as an id. The largest 32-bit value is left out because (uid_t)-1 conventionally means "no user
  // id".
  if (ParseNumber(text, UINT32_MAX - 1, number)) {
    uid = number;
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwnam_r also answers 0 when there is no such user and then leaves `found` null, so both are
  // tested. The entry's strings point into `buffer`, which ends with this call; the id is copied
  // out before that.
  if (getpwnam_r(text.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  uid = found->pw_uid;
  return true;
}

// A system service's unit name; "NAME" stands for "NAME.service", as for
// the system manager's own tools.
bool ParseUnit(std::string text, std::string& unit) {
  // The suffix is added only to a name without a dot: "sshd" becomes "sshd.service", while
  // "backup.timer" stays as it is and fails the next test.
  if (text.find('.') == std::string::npos) text += ".service";
  // 8 is the length of ".service" alone, so an empty name, which the line above turned into just
  // that, is refused. A '/' is refused because a unit name cannot contain one.
  if (!text.ends_with(".service") || text.size() == 8 || text.find('/') != std::string::npos) {
    return false;
  }
  unit = text;
  return true;
}

// Walks the arguments, handing out flags and their values; a value may
// follow as the next argument or after '='.
class ArgumentReader {
 public:
  // Keeps the pointer, so the argument array must outlive the reader.
  ArgumentReader(int count, const char* const* arguments) : argc(count), argv(arguments) {}

  bool Next() {
    if (index >= argc) return false;
    std::string_view argument = argv[index++];
    // Forgets the value of the flag before; otherwise "--rules=x --block" would make --block look
    // as if it had been given a value, and it would be refused.
    inlineValue.reset();
    const size_t equals = argument.find('=');
    // Splits at the first '=', so "--rules=a=b" gives the flag --rules and the value "a=b". An
    // argument without the leading "--" is left whole: "-v=1" matches no flag.
    if (argument.starts_with("--") && equals != std::string_view::npos) {
      inlineValue = std::string(argument.substr(equals + 1));
      argument = argument.substr(0, equals);
    }
    current = std::string(argument);
    return true;
  }
  const std::string& Current() const { return current; }
  // True when the current flag was given as --flag=value.
  bool HasInlineValue() const { return inlineValue.has_value(); }

  // Call this at most once after Next(), and only for a flag that takes a value, since it may
  // consume the following argument. That argument is taken whatever it looks like, even with a
  // leading '-'. An empty inline value ("--rules=") still counts as a value.
  bool Value(std::string& value, std::string& error) {
    if (inlineValue) {
      value = *inlineValue;
    } else if (index < argc) {
      value = argv[index++];
    } else {
      error = current + " needs a value";
      return false;
    }
    return true;
  }

 private:
  int argc;
  const char* const* argv;
  // The next argument not yet handed out, be it as a flag or as a value.
  int index = 0;
  std::string current;
  std::optional<std::string> inlineValue;
};

bool ParseCommand(std::string_view word, Command& command) {
  static constexpr struct {
    std::string_view word;
    Command command;
  } kCommands[] = {{"run", Command::kRun},        {"status", Command::kStatus},
                   {"clean", Command::kClean},    {"demo", Command::kDemo},
                   {"resume", Command::kResume},  {"help", Command::kHelp},
                   {"version", Command::kVersion}};
  for (const auto& entry : kCommands) {
    if (entry.word == word) {
      command = entry.command;
      return true;
    }
  }
  return false;
}

// A set of commands, one bit per command.
using CommandSet = uint32_t;

// Bit n stands for the enumerator whose value is n: kRun is 0 and kDemo is 3, so the two together
// give 1 | 8 = 9. An enumerator must stay below 32 to have a bit.
constexpr CommandSet CommandsOf(std::initializer_list<Command> commands) {
  CommandSet set = 0;
  for (const Command command : commands) set |= CommandSet{1} << static_cast<unsigned>(command);
  return set;
}

// With every bit set, a command added to the enumeration takes these flags without a change here.
constexpr CommandSet kEveryCommand = ~CommandSet{0};
constexpr CommandSet kRunningCommands = CommandsOf({Command::kRun, Command::kDemo});

// Where a flag's help stands in --help.
enum class Section { kGlobal, kPlaces, kRunning, kExclusions, kStatus, kResume, kDemo };

// Sets the option a flag stands for from its value (empty for a flag that
// takes none); false with `error` set when the value is refused.
using Setter = bool (*)(const std::string& value, Options& options, std::string& error);

// The member is a template argument, so each instantiation is a plain function that fits the table
// as a `Setter`; the templates below work the same way.
template <bool Options::*member>
bool SetTrue(const std::string&, Options& options, std::string&) {
  options.*member = true;
  return true;
}

// Stores the text unchecked. A repeated flag replaces the earlier value.
template <std::string Options::*member>
bool SetText(const std::string& value, Options& options, std::string&) {
  options.*member = value;
  return true;
}

// Changes the command while arguments are still being read, so later flags are matched against the
// new one: "--keep --help" is accepted, but in "--help --keep" the second flag no longer applies.
template <Command command>
bool SetCommand(const std::string&, Options& options, std::string&) {
  options.command = command;
  return true;
}

// --verbose, --quiet and --log-level write the same option, so the last one given wins.
template <uint32_t level>
bool SetLogLevel(const std::string&, Options& options, std::string&) {
  options.logLevel = level;
  return true;
}

struct Flag {
  std::string_view name;       // "--verbose"
  std::string_view alias;      // a short spelling ("-v"), or empty
  std::string_view valueName;  // the value's name in --help; empty: the flag takes no value
  CommandSet commands;         // the commands that take the flag
  Section section;             // where --help lists the flag
  std::string_view help;       // broken into lines where --help breaks them
  // Called after ParseOptions has checked that the command takes the flag and has fetched its
  // value, so a setter need only judge the value itself.
  Setter set;
};

// Every flag of decoyd: the parser, the check that the command takes the
// flag and --help all read this table.
//
// To add a flag: give `Options` its member, then add one row here at the
// place its help should take in its section. A flag whose meaning differs by
// command has one row per set of commands (as --alert-file does); the parser
// takes the row that fits the command.
// --alert-cap's help names the default.
static_assert(AlertThrottle::kDefaultCap == 300);

// Within a section, --help lists the rows in table order; --seed stands far below --version here
// and still follows it there. Two rows may share a name only if their command sets do not overlap,
// since FindFlag returns the first row that fits and would never reach the other.
constexpr Flag kFlags[] = {
    {"--help", "-h", "", kEveryCommand, Section::kGlobal, "print this text and exit",
     SetCommand<Command::kHelp>},
    {"--version", "", "", kEveryCommand, Section::kGlobal, "print the version and exit",
     SetCommand<Command::kVersion>},

    {"--module", "", "PATH", kEveryCommand, Section::kPlaces,
     "the module library (default: found next to decoyd)", SetText<&Options::modulePath>},
    {"--drive-root", "", "DIR", kEveryCommand, Section::kPlaces,
     "the folder drive C: stands for (default /)", SetText<&Options::driveRoot>},
    {"--data-dir", "", "DIR", kEveryCommand, Section::kPlaces,
     "the host data folder holding decoymodule/decoy.db\n"
     "(default /var/lib/decoyd as root, else\n"
     "~/.local/share/decoyd)",
     SetText<&Options::dataFolder>},
    {"--profile-root", "", "DIR", kEveryCommand, Section::kPlaces,
     "the folder holding the user profiles (default /home)", SetText<&Options::profileRoot>},
    {"--rules", "", "FILE", kEveryCommand, Section::kPlaces,
     "install FILE as C:\\.decoyRules before planting\n"
     "(default: the rules file already there)",
     SetText<&Options::rulesFile>},

    {"--mode", "", "N", kRunningCommands, Section::kRunning,
     "planting mode: 1 removes and plants (default), 0 only\n"
     "removes, any other value leaves the decoys alone",
     [](const std::string& value, Options& options, std::string& error) {
       uint32_t mode = 0;
       if (!ParseNumber(value, 255, mode)) {
         error = "--mode takes a number from 0 to 255";
         return false;
       }
       // The bound of 255 above makes this cast lossless.
       options.plantingMode = static_cast<uint8_t>(mode);
       return true;
     }},
    {"--source", "", "S", kRunningCommands, Section::kRunning,
     "auto (default: fanotify when permitted, else inotify),\n"
     "fanotify or inotify",
     [](const std::string& value, Options& options, std::string& error) {
       if (value == "auto") {
         options.source = SourceChoice::kAuto;
       } else if (value == "fanotify") {
         options.source = SourceChoice::kFanotify;
       } else if (value == "inotify") {
         options.source = SourceChoice::kInotify;
       } else {
         error = "--source takes auto, fanotify or inotify";
         return false;
       }
       return true;
     }},
    {"--block", "", "", kRunningCommands, Section::kRunning,
     "deny opens of decoys (fanotify permission events)", SetTrue<&Options::block>},
    {"--keep", "", "", kRunningCommands, Section::kRunning,
     "on exit, leave the decoys and the registry in place", SetTrue<&Options::keep>},
    {"--window", "", "SECONDS", kRunningCommands, Section::kRunning,
     "repeated touches of one decoy by one process within\n"
     "this window give one alert and a count (default 10;\n"
     "0 alerts every touch)",
     [](const std::string& value, Options& options, std::string& error) {
       uint32_t seconds = 0;
       if (!ParseNumber(value, 86400, seconds)) {
         error = "--window takes a number of seconds from 0 to 86400";
         return false;
       }
       // The bound of 86400 keeps the product at 86,400,000 or less, well inside 32 bits.
       options.windowMilliseconds = seconds * 1000;
       return true;
     }},
    {"--alert-cap", "", "N", kRunningCommands, Section::kRunning,
     "at most N alerts a minute per user and per executable;\n"
     "the rest are counted in one line a minute (default 300;\n"
     "0: no cap)",
     [](const std::string& value, Options& options, std::string& error) {
       // Parses straight into the option, which ParseNumber leaves alone when it refuses the text.
       if (!ParseNumber(value, 1000000, options.alertCap)) {
         error = "--alert-cap takes a number of alerts from 0 to 1000000";
         return false;
       }
       return true;
     }},
    {"--respond", "", "ACTION", kRunningCommands, Section::kRunning,
     "what to do to the job of a process that changes a decoy\n"
     "(opens it for writing, writes, truncates, renames,\n"
     "deletes it or changes its attributes, or, having read\n"
     "it, makes a file named after it beside it, as X.enc;\n"
     "needs fanotify; before an open returns): none (default),\n"
     "stop (SIGSTOP; see resume), kill (SIGKILL), freeze (move\n"
     "it into decoyd.slice/incident-ID, which only root may\n"
     "write, and freeze that). The job is the process group,\n"
     "every descendant of its members and same-user ancestors\n"
     "below the session's shell or managers; a stop holds (a\n"
     "SIGCONT is undone, a further touch acts again). Only a\n"
     "process of the decoy's owner or of root; never another\n"
     "user's, a session leader, a shell of another group, a\n"
     "service or session manager, pid 1, decoyd or its parent,\n"
     "nor an excluded process. A change by a process that has\n"
     "ended acts on the job of the owner's process that read\n"
     "that decoy in the 5 seconds before",
     [](const std::string& value, Options& options, std::string& error) {
       const std::optional<ResponseAction> action = ParseResponseAction(value);
       if (!action) {
         error = "--respond takes none, stop, kill or freeze, not '" + value + "'";
         return false;
       }
       options.respond = *action;
       return true;
     }},
    {"--respond-on-read", "", "", kRunningCommands, Section::kRunning,
     "also respond to a read-only open or read of a decoy: a\n"
     "choice that trades safety for speed, since a backup, an\n"
     "indexer or a cat of a hard link then costs its job",
     SetTrue<&Options::respondOnRead>},
    {"--heal", "", "", CommandsOf({Command::kRun}), Section::kRunning,
     "(run only) when a decoy was deleted, renamed or\n"
     "rewritten, plant the decoys again (at most once per\n"
     "folder per window)",
     SetTrue<&Options::heal>},
    {"--alert-file", "", "FILE", kRunningCommands, Section::kRunning,
     "also append every alert line to FILE", SetText<&Options::alertFile>},
    {"--metrics-file", "", "FILE", CommandsOf({Command::kRun}), Section::kRunning,
     "(run only) write decoyd's figures to FILE in the\n"
     "Prometheus text format every 10 seconds and at exit",
     SetText<&Options::metricsFile>},
    {"--journal", "", "", kRunningCommands, Section::kRunning,
     "send alerts to the system journal as structured\n"
     "entries at priority warning (fields DECOY_*) instead\n"
     "of printing them on standard output",
     SetTrue<&Options::journal>},
    {"--seed", "", "N", kEveryCommand, Section::kGlobal,
     "seed for the decoy names (default: random)",
     [](const std::string& value, Options& options, std::string& error) {
       if (!ParseNumber(value, UINT32_MAX, options.seed)) {
         error = "--seed takes an unsigned 32-bit number";
         return false;
       }
       // A separate mark, because 0 is a valid seed and `seed` alone could not tell "--seed 0"
       // from no flag.
       options.haveSeed = true;
       return true;
     }},
    {"--verbose", "-v", "", kEveryCommand, Section::kGlobal,
     "print the module's diagnostics from information up", SetLogLevel<1>},
    {"--quiet", "-q", "", kEveryCommand, Section::kGlobal,
     "print only errors (default: warnings and errors)", SetLogLevel<5>},
    {"--log-level", "", "N", kEveryCommand, Section::kGlobal, "1, 3 or 5",
     [](const std::string& value, Options& options, std::string& error) {
       uint32_t level = 0;
       // The bound alone would let "2" and "4" through, so the three levels are also compared one
       // by one.
       if (!ParseNumber(value, 5, level) || (level != 1 && level != 3 && level != 5)) {
         error = "--log-level takes 1 (information), 3 (warnings) or 5 (errors)";
         return false;
       }
       options.logLevel = level;
       return true;
     }},

    {"--ignore-exe", "", "PATH", kRunningCommands, Section::kExclusions,
     "touches by this program (needs fanotify, which knows\n"
     "the program)",
     [](const std::string& value, Options& options, std::string&) {
       // Adds to the list instead of replacing it, which makes the flag repeatable; --ignore-uid
       // and --ignore-unit do the same.
       options.ignoredExecutables.push_back(value);
       return true;
     }},
    {"--ignore-uid", "", "UID", kRunningCommands, Section::kExclusions,
     "touches by processes whose user ids (real, effective,\n"
     "saved, file system) are all UID (a number or a name;\n"
     "needs fanotify)",
     [](const std::string& value, Options& options, std::string& error) {
       uid_t uid = 0;
       // A name is resolved to its id here, so the list holds numbers only.
       if (!ParseUser(value, uid)) {
         error = "--ignore-uid takes a user id or a known user name, not '" + value + "'";
         return false;
       }
       options.ignoredUids.push_back(uid);
       return true;
     }},
    {"--ignore-unit", "", "NAME.service", kRunningCommands, Section::kExclusions,
     "touches by processes of this system service (by the\n"
     "cgroup in /proc/PID/cgroup; a user's own services of\n"
     "the same name are not excluded; needs fanotify)",
     [](const std::string& value, Options& options, std::string& error) {
       std::string unit;
       if (!ParseUnit(value, unit)) {
         error = "--ignore-unit takes a system service name (NAME.service), not '" + value + "'";
         return false;
       }
       // Stores the completed name, so "sshd" and "sshd.service" give the same entry.
       options.ignoredUnits.push_back(unit);
       return true;
     }},

    {"--json", "", "", CommandsOf({Command::kStatus}), Section::kStatus,
     "print the registry as one JSON document", SetTrue<&Options::json>},
    {"--alert-file", "", "FILE", CommandsOf({Command::kResume}), Section::kResume,
     "also append the line saying what was resumed to FILE", SetText<&Options::alertFile>},
    {"--sandbox", "", "DIR", CommandsOf({Command::kDemo}), Section::kDemo,
     "the sandbox folder (default: decoyd-demo in the build\n"
     "directory, else a new folder under /tmp)",
     SetText<&Options::sandbox>},
    {"--reverse", "", "", CommandsOf({Command::kDemo}), Section::kDemo,
     "walk the user folders in reverse name order", SetTrue<&Options::reverseWalk>},
};

// The row of `name` that applies to `command`. Null when there is none;
// `known` then tells a flag that other commands take from an unknown one.
const Flag* FindFlag(std::string_view name, Command command, bool& known) {
  known = false;
  for (const Flag& flag : kFlags) {
    // The alias is compared only when there is one, so an empty `name` cannot match the rows
    // without a short spelling.
    if (flag.name != name && (flag.alias.empty() || flag.alias != name)) continue;
    known = true;
    // A row for other commands does not end the search. For "resume --alert-file" the first row
    // covers run and demo (9), resume's bit is 16, and 9 & 16 is 0, so the loop goes on to the row
    // for resume. For "status --alert-file" neither row fits, and the answer is null with `known`
    // true.
    if ((flag.commands & CommandsOf({command})) != 0) return &flag;
  }
  return nullptr;
}

// The order of the sections in --help, each with the text before its rows.
// `lead` starts a section's first row; the rows after it are indented by as
// many spaces. The per-command sections follow each other without a blank
// line.
struct SectionLayout {
  Section section;
  std::string_view heading;
  std::string_view lead;
};

// A new `Section` needs an entry here: without one its flags would be parsed but left out of
// --help. The last three leads are 9 characters long each, which lines up their flags.
constexpr SectionLayout kSections[] = {
    {Section::kGlobal, "\nEvery command:\n", "  "},
    {Section::kPlaces,
     "\nWhere things are (each defaults to the framework's setting, which the\n"
     "environment variables QMT_DRIVE_C, QMT_DATA_DIR and QMT_PROFILE_ROOT set):\n",
     "  "},
    {Section::kRunning, "\nRunning (run, demo):\n", "  "},
    {Section::kExclusions,
     "\nExclusions (run, demo; repeatable): a touch by an excluded process is not\n"
     "an alert and gets no response. Each one is a hole an attacker can aim for:\n"
     "exclude only what you trust, as narrowly as you can.\n",
     "  "},
    {Section::kStatus, "\n", "status:  "},
    {Section::kResume, "", "resume:  "},
    {Section::kDemo, "", "demo:    "},
};

// The column where the help of a flag starts; a longer flag puts its help
// on the next line.
constexpr size_t kHelpColumn = 23;

// The text starts right after the parenthesis, so there is no blank first line. The command list
// is written by hand: a new command needs its line here as well as its entry in kCommands.
constexpr std::string_view kUsageHead = R"(usage: decoyd [COMMAND] [FLAGS]

Plants decoy files with the decoy module, watches them and prints one JSON
line (Elastic Common Schema field names) on standard output for every touch.

Commands:
  run        (the default) plant the decoys of the rules file and watch them
             until SIGINT or SIGTERM; then remove them (unless --keep);
             SIGHUP replants from the rules file as it is now; SIGHUP and
             SIGUSR1 open the alert file again (log rotation); one run per
             data folder (a second one exits with status 2)
  status     list the folders and decoys the registry holds, and whether each
             decoy is still on disk
  clean      remove every decoy the registry lists and empty the registry
             (refused while a run holds the data folder)
  demo       plant into a sandbox, run a simulated ransomware against it and
             show the alert that stops it; touches nothing outside the sandbox
  resume INCIDENT|PID
             let the job --respond stopped or froze go on: every process of
             the incident (its id, decoy.incident.id in the alerts, or the
             pid of one of its processes) gets SIGCONT and leaves decoyd's
             freezer; prints one JSON line saying what was resumed (and
             appends it to --alert-file when given)
  help, version
)";

// Appends one flag's label and help. With a lead of two spaces, "-h, --help" ends at column 12 and
// gets 11 spaces to reach column 23; "--ignore-unit NAME.service" ends at column 28, so its help
// starts on the next line.
void AppendFlagHelp(const Flag& flag, std::string_view lead, std::string& text) {
  std::string label(flag.alias);
  if (!label.empty()) label += ", ";
  label += flag.name;
  if (!flag.valueName.empty()) {
    label += ' ';
    label += flag.valueName;
  }
  text += lead;
  text += label;
  const size_t column = lead.size() + label.size();
  // The comparison is strict so that a space always parts label and help: a label ending at column
  // 22 gets one space, one ending at 23 gets a new line.
  if (column < kHelpColumn) {
    text.append(kHelpColumn - column, ' ');
  } else {
    text += '\n';
    text.append(kHelpColumn, ' ');
  }
  for (const char c : flag.help) {
    text += c;
    if (c == '\n') text.append(kHelpColumn, ' ');
  }
  text += '\n';
}

}  // namespace

// Expects `options` to hold its defaults: the command it comes with stays in force when the first
// argument is a flag. After a false answer it may be partly filled.
bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  // The command, when given, is the first argument.
  int first = 0;
  // The command is looked for in this place alone; in "--keep run" the word "run" reaches the loop
  // below and is refused as unexpected.
  if (argc > 0 && argv[0][0] != '-') {
    if (!ParseCommand(argv[0], options.command)) {
      error = std::string("unknown command '") + argv[0] + "'";
      return false;
    }
    first = 1;
  }

  ArgumentReader reader(argc - first, argv + first);
  while (reader.Next()) {
    const std::string name = reader.Current();
    // Takes resume's one argument that is not a flag, before or after the flags. Once it is set, a
    // second one falls through to the error below. In "--alert-file FILE" the file cannot be
    // mistaken for it, because reader.Value has already consumed it.
    if (options.command == Command::kResume && options.resumeTarget.empty() && !name.empty() &&
        name[0] != '-') {
      uint32_t pid = 0;
      // An id is checked for its prefix alone; anything else must be a number from 1 to INT32_MAX.
      // `pid` serves this check only, as the text itself is stored.
      if (!name.starts_with("inc-") && (!ParseNumber(name, INT32_MAX, pid) || pid == 0)) {
        error = "resume takes an incident id (inc-...) or a process id, not '" + name + "'";
        return false;
      }
      options.resumeTarget = name;
      continue;
    }
    if (name.empty() || name[0] != '-') {
      error = "unexpected argument '" + name + "' (the command comes first)";
      return false;
    }
    bool known = false;
    const Flag* flag = FindFlag(name, options.command, known);
    if (flag == nullptr) {
      error = known ? name + " does not apply to this command" : "unknown flag " + name;
      return false;
    }
    if (flag->valueName.empty() && reader.HasInlineValue()) {
      // "--block=no" must not turn blocking on.
      error = name + " takes no value";
      return false;
    }
    std::string value;
    // Value must not be called for a flag that takes none: in "--block --keep" it would swallow
    // --keep.
    if (!flag->valueName.empty() && !reader.Value(value, error)) return false;
    if (!flag->set(value, options, error)) return false;
  }
  // This check and those after it wait for the whole command line, so "--block --source inotify"
  // and the reverse order give the same answer. kAuto passes, because the source it leads to is
  // not known here.
  if (options.block && options.source == SourceChoice::kInotify) {
    error = "--block needs fanotify; it cannot be used with --source inotify";
    return false;
  }
  if (options.respond != ResponseAction::kNone && options.source == SourceChoice::kInotify) {
    error =
        "--respond needs fanotify, which names the process; inotify does not, so it "
        "cannot be used with --source inotify";
    return false;
  }
  if (options.heal && options.keep) {
    error =
        "--heal cannot be used with --keep: healing replants the decoys, which --keep "
        "leaves for the next start";
    return false;
  }
  // to_string takes the uint8_t as an int, so the message shows digits and not a character.
  if (options.heal && options.plantingMode != 1) {
    error = "--heal replants with planting mode 1; it cannot be used with --mode " +
            std::to_string(options.plantingMode);
    return false;
  }
  // Tests the command as it ended up, so "resume --help" passes without a target: --help has made
  // the command kHelp.
  if (options.command == Command::kResume && options.resumeTarget.empty()) {
    error = "resume needs the incident id or the process id of what to resume";
    return false;
  }
  return true;
}

std::string UsageText() {
  std::string text(kUsageHead);
  for (const SectionLayout& layout : kSections) {
    text += layout.heading;
    std::string lead(layout.lead);
    for (const Flag& flag : kFlags) {
      if (flag.section != layout.section) continue;
      AppendFlagHelp(flag, lead, text);
      // Later rows get blanks of the same width: "status:  " becomes 9 spaces, which keeps the
      // flags in one column.
      lead.assign(lead.size(), ' ');
    }
  }
  return text;
}

}  // namespace Decoyd
