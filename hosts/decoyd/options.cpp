/*
 * Turns the command line into an Options value, or into one error message. ParseOptions takes the
 * command from the first argument, then loops over an ArgumentReader, which splits off "=value"
 * parts and hands out a following argument when a flag asks for its value. Each flag is checked
 * against the command before its value is read, and small parsers check numbers, users and unit
 * names. Rules that involve several flags run after the loop, so the order of the flags does not
 * matter to them. On failure, `options` may already hold the settings read so far.
 */
#include "options.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace Decoyd {
namespace {

// Accepts plain decimal digits only: from_chars takes no leading space or '+', and no '-' for an
// unsigned type. `value` is left alone on failure.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t& value) {
  uint32_t parsed = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The end check refuses trailing text, so "12x" fails although from_chars reads 12 from it. A
  // number too big for 32 bits fails through `status`, before the comparison with `max`.
  if (status != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  value = parsed;
  return true;
}

// A user id, or a user name that the user database knows.
bool ParseUser(const std::string& text, uid_t& uid) {
  uint32_t number = 0;
  // A number is tried first, so a user name made only of digits is read as an id. The largest
  // 32-bit value is left out because, as a uid_t, it is -1, which system calls take as "no user".
  if (ParseNumber(text, UINT32_MAX - 1, number)) {
    uid = number;
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A return of 0 with a null `found` means that the lookup worked but there is no such user, so
  // both need checking.
  if (getpwnam_r(text.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  uid = found->pw_uid;
  return true;
}

// A system service's unit name; "NAME" stands for "NAME.service", as for
// the system manager's own tools.
bool ParseUnit(std::string text, std::string& unit) {
  // "backup" becomes "backup.service", while "backup.timer" already has a dot, gets no suffix and
  // is refused below.
  if (text.find('.') == std::string::npos) text += ".service";
  // The length 8 is that of ".service" alone, which is also what an empty text has become by now.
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
  ArgumentReader(int argc, const char* const* argv) : argc(argc), argv(argv) {}

  bool Next() {
    // `index` is the next argument not yet read. Value moves it too, so a value taken from there
    // does not come back as a flag.
    if (index >= argc) return false;
    std::string_view argument = argv[index++];
    // Without this, a flag would get the value of an earlier one: after "--mode=0", "--window 5"
    // would read 0.
    inlineValue.reset();
    const size_t equals = argument.find('=');
    // Only the first '=' of a long flag splits, so "--rules=a=b" gives the flag "--rules" and the
    // value "a=b". Short flags and plain words stay whole.
    if (argument.starts_with("--") && equals != std::string_view::npos) {
      inlineValue = std::string(argument.substr(equals + 1));
      argument = argument.substr(0, equals);
    }
    current = std::string(argument);
    return true;
  }
  const std::string& Current() const { return current; }

  // Call this at most once per flag, and only for a flag that takes a value, since it may use up
  // the next argument. That argument is taken as it stands, even when it starts with '-'.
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
  int index = 0;
  std::string current;
  // Empty when the argument had no '='; "--rules=" holds an empty string instead, which counts as
  // a given value.
  std::optional<std::string> inlineValue;
};

// Matches the whole word exactly, with no abbreviations, and leaves `command` unchanged when
// nothing matches.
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

// Must list each flag for which ParseOptions reads a value; one left out would be reported as
// unknown before its branch is reached.
bool TakesValue(std::string_view flag) {
  static constexpr std::string_view kValueFlags[] = {
      "--module",    "--drive-root", "--data-dir",    "--profile-root", "--rules", "--mode",
      "--source",    "--window",     "--ignore-exe",  "--alert-file",   "--seed",  "--sandbox",
      "--log-level", "--ignore-uid", "--ignore-unit", "--respond"};
  return std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) != std::end(kValueFlags);
}

// Flags that only some commands take.
bool FlagFits(std::string_view flag, Command command) {
  const bool daemonFlag = flag == "--mode" || flag == "--source" || flag == "--block" ||
                          flag == "--keep" || flag == "--window" || flag == "--ignore-exe" ||
                          flag == "--ignore-uid" || flag == "--ignore-unit" ||
                          flag == "--respond" || flag == "--journal";
  // The demo takes the same watching flags as a run, so both commands accept this group.
  if (daemonFlag) return command == Command::kRun || command == Command::kDemo;
  if (flag == "--heal") return command == Command::kRun;
  if (flag == "--alert-file") {
    return command == Command::kRun || command == Command::kDemo || command == Command::kResume;
  }
  if (flag == "--json") return command == Command::kStatus;
  if (flag == "--sandbox" || flag == "--reverse") return command == Command::kDemo;
  // Unknown flags pass here too, so that ParseOptions can report them as unknown rather than as
  // unfit for the command.
  return true;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  // The command, when given, is the first argument.
  int first = 0;
  // argv[0] is read as the command, so the caller must leave out the program name. When the first
  // argument is a flag or there is none, options.command keeps the value it came with.
  if (argc > 0 && argv[0][0] != '-') {
    if (!ParseCommand(argv[0], options.command)) {
      error = std::string("unknown command '") + argv[0] + "'";
      return false;
    }
    first = 1;
  }

  ArgumentReader reader(argc - first, argv + first);
  while (reader.Next()) {
    const std::string flag = reader.Current();
    // The first plain word after "resume" is the process id, wherever it stands among the flags.
    // Once it is set, a second plain word falls through to the error below.
    if (options.command == Command::kResume && options.resumePid == 0 && !flag.empty() &&
        flag[0] != '-') {
      uint32_t pid = 0;
      // The limit makes the number fit the signed pid_t, and 0 is refused because it marks an id
      // not given yet.
      if (!ParseNumber(flag, INT32_MAX, pid) || pid == 0) {
        error = "resume takes a process id, not '" + flag + "'";
        return false;
      }
      options.resumePid = static_cast<pid_t>(pid);
      continue;
    }
    if (flag.empty() || flag[0] != '-') {
      error = "unexpected argument '" + flag + "' (the command comes first)";
      return false;
    }
    // Comes before the value is read, so a misplaced flag is reported as such even when its value
    // is missing or malformed.
    if (!FlagFits(flag, options.command)) {
      error = flag + " does not apply to this command";
      return false;
    }
    std::string value;
    if (flag == "-h" || flag == "--help") {
      // The command changes at once, so later flags are checked against the new one, and "resume
      // --help" needs no process id.
      options.command = Command::kHelp;
    } else if (flag == "--version") {
      options.command = Command::kVersion;
    } else if (flag == "-v" || flag == "--verbose") {
      options.logLevel = 1;
    } else if (flag == "-q" || flag == "--quiet") {
      options.logLevel = 5;
    } else if (flag == "--block") {
      options.block = true;
    } else if (flag == "--keep") {
      options.keep = true;
    } else if (flag == "--json") {
      options.json = true;
    } else if (flag == "--journal") {
      options.journal = true;
    } else if (flag == "--reverse") {
      options.reverseWalk = true;
    } else if (flag == "--heal") {
      // This is the dividing line of the chain: flags without a value have their branches above
      // it, and those below can rely on `value` being filled. A new flag with a value needs both
      // an entry in TakesValue and a branch below.
      options.heal = true;
    } else if (!TakesValue(flag)) {
      error = "unknown flag " + flag;
      return false;
    } else if (!reader.Value(value, error)) {
      return false;
    } else if (flag == "--module") {
      options.modulePath = value;
    } else if (flag == "--drive-root") {
      options.driveRoot = value;
    } else if (flag == "--data-dir") {
      options.dataFolder = value;
    } else if (flag == "--profile-root") {
      options.profileRoot = value;
    } else if (flag == "--rules") {
      options.rulesFile = value;
    } else if (flag == "--alert-file") {
      options.alertFile = value;
    } else if (flag == "--sandbox") {
      options.sandbox = value;
    } else if (flag == "--ignore-exe") {
      // The exclusion flags add to a list each time they are given, whereas for a flag with a
      // single setting the last one wins.
      options.ignoredExecutables.push_back(value);
    } else if (flag == "--ignore-uid") {
      uid_t uid = 0;
      if (!ParseUser(value, uid)) {
        error = "--ignore-uid takes a user id or a known user name, not '" + value + "'";
        return false;
      }
      options.ignoredUids.push_back(uid);
    } else if (flag == "--ignore-unit") {
      std::string unit;
      if (!ParseUnit(value, unit)) {
        error = "--ignore-unit takes a system service name (NAME.service), not '" + value + "'";
        return false;
      }
      options.ignoredUnits.push_back(unit);
    } else if (flag == "--respond") {
      const std::optional<ResponseAction> action = ParseResponseAction(value);
      if (!action) {
        error = "--respond takes none, stop, kill or freeze, not '" + value + "'";
        return false;
      }
      options.respond = *action;
    } else if (flag == "--mode") {
      uint32_t mode = 0;
      // The limit of 255 is what lets the cast to uint8_t keep the number unchanged.
      if (!ParseNumber(value, 255, mode)) {
        error = "--mode takes a number from 0 to 255";
        return false;
      }
      options.plantingMode = static_cast<uint8_t>(mode);
    } else if (flag == "--window") {
      uint32_t seconds = 0;
      // The limit also keeps the product below within 32 bits: 86400 * 1000 is 86400000.
      if (!ParseNumber(value, 86400, seconds)) {
        error = "--window takes a number of seconds from 0 to 86400";
        return false;
      }
      options.windowMilliseconds = seconds * 1000;
    } else if (flag == "--seed") {
      if (!ParseNumber(value, UINT32_MAX, options.seed)) {
        error = "--seed takes an unsigned 32-bit number";
        return false;
      }
      // A separate flag is needed because 0 is a valid seed and cannot stand for "none given".
      options.haveSeed = true;
    } else if (flag == "--log-level") {
      uint32_t level = 0;
      // Levels 2 and 4 are within the range but refused. -v and -q set 1 and 5 on this same scale,
      // and the last of the three flags given wins.
      if (!ParseNumber(value, 5, level) || (level != 1 && level != 3 && level != 5)) {
        error = "--log-level takes 1 (information), 3 (warnings) or 5 (errors)";
        return false;
      }
      options.logLevel = level;
    } else if (flag == "--source") {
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
    }
  }
  // Checked after the loop, so "--block --source inotify" and the reverse order both fail. With
  // "auto" the source is not settled yet, so that choice passes here.
  if (options.block && options.source == SourceChoice::kInotify) {
    error = "--block needs fanotify; it cannot be used with --source inotify";
    return false;
  }
  // "--respond none" passes with any source, because it asks for no action.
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
  // A planting mode other than 1 would contradict the replanting, so "--heal --mode 0" is refused
  // rather than one flag silently overriding the other.
  if (options.heal && options.plantingMode != 1) {
    error = "--heal replants with planting mode 1; it cannot be used with --mode " +
            std::to_string(options.plantingMode);
    return false;
  }
  // Can be decided only once all arguments are read, since the id may follow flags, as in "resume
  // --alert-file FILE 42".
  if (options.command == Command::kResume && options.resumePid == 0) {
    error = "resume needs the process id of the process to resume";
    return false;
  }
  return true;
}

// Returns a string literal, which the caller must not free. The text repeats flag names, limits
// and rules that the functions above enforce, so a change there needs one here too. As a raw
// string it keeps backslashes as written and ends at the first parenthesis followed directly by a
// quote.
const char* UsageText() {
  return R"(usage: decoyd [COMMAND] [FLAGS]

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
  resume PID let a process that --respond stopped go on (SIGCONT), or thaw
             the cgroup --respond froze; prints one JSON line saying so
             (and appends it to --alert-file when given)
  help, version

Where things are (each defaults to the framework's setting, which the
environment variables QMT_DRIVE_C, QMT_DATA_DIR and QMT_PROFILE_ROOT set):
  --module PATH        the module library (default: found next to decoyd)
  --drive-root DIR     the folder drive C: stands for (default /)
  --data-dir DIR       the host data folder holding decoymodule/decoy.db
                       (default /var/lib/decoyd as root, else
                       ~/.local/share/decoyd)
  --profile-root DIR   the folder holding the user profiles (default /home)
  --rules FILE         install FILE as C:\.decoyRules before planting
                       (default: the rules file already there)

Running (run, demo):
  --mode N             planting mode: 1 removes and plants (default), 0 only
                       removes, any other value leaves the decoys alone
  --source S           auto (default: fanotify when permitted, else inotify),
                       fanotify or inotify
  --block              deny opens of decoys (fanotify permission events)
  --keep               on exit, leave the decoys and the registry in place
  --window SECONDS     repeated touches of one decoy by one process within
                       this window give one alert and a count (default 10;
                       0 alerts every touch)
  --respond ACTION     what to do to a process at its first touch of a decoy
                       (needs fanotify; with it, before the process's open of
                       the decoy returns): none (default), stop (SIGSTOP, so
                       that a person can inspect it; see resume), kill
                       (SIGKILL), freeze (freeze its own cgroup, its helpers
                       and children too; a process that shares a cgroup with
                       decoyd, its parent or init is stopped alone). Never
                       pid 1, decoyd or its parent, nor an excluded process
  --heal               (run only) when a decoy was deleted, renamed or
                       rewritten, plant the decoys again (at most once per
                       folder per window)
  --alert-file FILE    also append every alert line to FILE
  --journal            send alerts to the system journal as structured
                       entries at priority warning (fields DECOY_*) instead
                       of printing them on standard output
  --seed N             seed for the decoy names (default: random)
  -v, --verbose        print the module's diagnostics from information up
  -q, --quiet          print only errors (default: warnings and errors)
  --log-level N        1, 3 or 5

Exclusions (run, demo; repeatable): a touch by an excluded process is not
an alert and gets no response. Each one is a hole an attacker can aim for:
exclude only what you trust, as narrowly as you can.
  --ignore-exe PATH    touches by this program (needs fanotify, which knows
                       the program)
  --ignore-uid UID     touches by processes whose user ids (real, effective,
                       saved, file system) are all UID (a number or a name;
                       needs fanotify)
  --ignore-unit NAME.service
                       touches by processes of this system service (by the
                       cgroup in /proc/PID/cgroup; a user's own services of
                       the same name are not excluded; needs fanotify)

status:  --json        print the registry as one JSON document
resume:  --alert-file FILE
                       also append the line saying what was resumed to FILE
demo:    --sandbox DIR the sandbox folder (default: decoyd-demo in the build
                       directory, else a new folder under /tmp)
         --reverse     walk the user folders in reverse name order
)";
}

}  // namespace Decoyd
