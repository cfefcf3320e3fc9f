#include "hosts/decoyd/alerts/alert.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hosts/decoyd/base/printable_text.h"

namespace Decoyd {
namespace {

// What a JSON string of `text` takes. Printable ASCII is written as it is
// by both escapings (the writer's and JsonLiteral's), with a backslash
// before '"' and '\' where it has them; other bytes are escaped each its
// own way.
enum class TextForm { kAsItIs, kAsciiWithEscapes, kOther };

TextForm FormOf(std::string_view text) {
  TextForm form = TextForm::kAsItIs;
  for (const char byte : text) {
    if (byte < 0x20 || byte > 0x7E) return TextForm::kOther;
    if (byte == '"' || byte == '\\') form = TextForm::kAsciiWithEscapes;
  }
  return form;
}

// rapidjson's writer, with a shorter way for the text most keys and values
// are (TextForm::kAsItIs): copied whole instead of looked up byte by byte.
class Writer : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using rapidjson::Writer<rapidjson::StringBuffer>::Writer;

  // Every key decoyd writes is such text; the base writer's Key writes the
  // same bytes.
  bool Key(const char* key) {
    const std::string_view text(key);
    if (FormOf(text) == TextForm::kAsItIs) return AsItIs(text);
    return rapidjson::Writer<rapidjson::StringBuffer>::Key(key);
  }

  // Writes `text`, of TextForm::kAsItIs, as a string (or key).
  bool AsItIs(std::string_view text) {
    Prefix(rapidjson::kStringType);
    char* out = os_->Push(text.size() + 2);
    out[0] = '"';
    std::memcpy(out + 1, text.data(), text.size());
    out[text.size() + 1] = '"';
    return EndValue(true);
  }
};

// Writes the `count` low decimal digits of `value` at `out`, zero-padded.
void AppendDigits(uint64_t value, int count, char* out) {
  for (int at = count - 1; at >= 0; --at) {
    out[at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes `value` as 16 lower-case hexadecimal digits at `out`.
void AppendHex(uint64_t value, char* out) {
  for (int at = 15; at >= 0; --at) {
    out[at] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
}

// `text` as Text writes it; see there. Most text is plain ASCII (paths,
// names, ids), which the writer copies whole or escapes at once.
void Text(Writer& writer, std::string_view text) {
  switch (FormOf(text)) {
    case TextForm::kAsItIs:
      writer.AsItIs(text);
      return;
    case TextForm::kAsciiWithEscapes:
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    case TextForm::kOther:
      break;
  }
  const std::string literal = JsonLiteral(text);
  writer.RawValue(literal.data(), literal.size(), rapidjson::kStringType);
}

// A string value. Text that is not valid UTF-8 (file names are any bytes)
// stays readable and reversible: each byte that is not part of a valid
// sequence becomes the escape of the code point U+DC00 plus the byte
// (0xFF gives "\udcff"), a code point that valid UTF-8 never holds.
void Text(Writer& writer, const char* key, std::string_view value) {
  writer.Key(key);
  Text(writer, value);
}

void TextArray(Writer& writer, const char* key, std::string_view value) {
  writer.Key(key);
  writer.StartArray();
  Text(writer, value);
  writer.EndArray();
}

void TextList(Writer& writer, const char* key, const std::vector<std::string>& values) {
  writer.Key(key);
  writer.StartArray();
  for (const std::string& value : values) Text(writer, value);
  writer.EndArray();
}

void Number(Writer& writer, const char* key, int64_t value) {
  writer.Key(key);
  writer.Int64(value);
}

std::string_view NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// The extension of a file name without its dot ("docx"); empty for a name
// without one, and for a name whose only dot leads it (".profile").
std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

// Changes, deletions, renames and denied opens are what ransomware does;
// an open or read may be a person looking.
int64_t SeverityOf(const Alert& alert) {
  if (alert.denied) return kSeverityHigh;
  return EventTypeOf(alert.event.operation) == "access" ? kSeverityMedium : kSeverityHigh;
}

const std::string& HostName() {
  static const std::string name = [] {
    char text[256] = {};
    if (gethostname(text, sizeof text - 1) != 0) return std::string();
    return std::string(text);
  }();
  return name;
}

// The fields every line of decoyd carries, the schema version and the
// host; each line adds an event.id no other line has.
void CommonFields(Writer& writer) {
  writer.Key("ecs");
  writer.StartObject();
  Text(writer, "version", kEcsVersion);
  writer.EndObject();
  if (!HostName().empty()) {
    writer.Key("host");
    writer.StartObject();
    Text(writer, "name", HostName());
    writer.EndObject();
  }
}

// Opens a line with what every line of decoyd's begins with: its time and
// message, the fields common to all lines, and in "event" its kind, a new
// id and its dataset. The caller adds the rest of "event" and closes it.
void BeginLine(Writer& writer, std::chrono::system_clock::time_point time, std::string_view message,
               std::string_view kind, std::string_view dataset) {
  writer.StartObject();
  Text(writer, "@timestamp", Rfc3339(time));
  Text(writer, "message", message);
  CommonFields(writer);
  writer.Key("event");
  writer.StartObject();
  Text(writer, "kind", kind);
  Text(writer, "id", NewEventId());
  Text(writer, "dataset", dataset);
}

std::string Message(const Alert& alert) {
  std::string text = alert.denied ? "denied open of decoy " : "decoy touched (";
  if (!alert.denied) {
    text += ActionName(alert.event.operation);
    text += "): ";
  }
  text += alert.event.path;
  if (alert.event.pid != 0) {
    text += " by pid " + std::to_string(alert.event.pid);
    text += alert.event.executable.empty() ? " (executable unknown)"
                                           : " (" + alert.event.executable + ")";
  } else if (alert.foundByCheck) {
    text += "; found changed when checked after lost events, process unknown";
  } else {
    text += "; process unknown: " + alert.source + " does not report it";
  }
  if (alert.summary) text += "; " + std::to_string(alert.count) + " touches in this window";
  if (alert.response) {
    text += "; response: " + alert.response->detail;
    if (alert.response->earlier) text += " at an earlier touch";
  }
  return text;
}

const char* OutcomeOf(const ResponseResult& response) {
  if (response.processUnknown) return "unknown";
  return response.done ? "success" : "failure";
}

// The JSON object written into `buffer`, as one line.
std::string LineOf(const rapidjson::StringBuffer& buffer) {
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  return line;
}

// The line for touches withheld over the cap: who they were by, how many,
// and over which span.
std::string CappedLine(const Alert& alert) {
  const bool byUser = alert.cappedBy == CapKind::kUser;
  std::string who;
  if (byUser) {
    const std::string id = std::to_string(alert.event.process.userId);
    who = !alert.event.process.known ? "processes of unknown users"
          : alert.userName.empty()   ? "user id " + id
                                     : "user " + alert.userName + " (uid " + id + ")";
  } else {
    who = alert.event.executable.empty() ? "processes of unknown executables"
                                         : "executable " + alert.event.executable;
  }
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  BeginLine(writer, alert.time,
            std::to_string(alert.count) + " further alerts of " + who +
                " were not written one by one: more than " + std::to_string(alert.cap) +
                " in this minute; the first was " + std::string(ActionName(alert.event.operation)) +
                " of " + alert.event.path,
            "alert", kDatasetAlert);
  Number(writer, "severity", kSeverityHigh);
  TextArray(writer, "category", "file");
  TextArray(writer, "type", "info");
  Text(writer, "action", "alerts-capped");
  Text(writer, "module", "decoyd");
  Text(writer, "start", Rfc3339(alert.start));
  Text(writer, "end", Rfc3339(alert.time));
  writer.EndObject();
  if (byUser && alert.event.process.known) {
    writer.Key("user");
    writer.StartObject();
    Text(writer, "id", std::to_string(alert.event.process.userId));
    if (!alert.userName.empty()) Text(writer, "name", alert.userName);
    writer.EndObject();
  } else if (!byUser && !alert.event.executable.empty()) {
    writer.Key("process");
    writer.StartObject();
    Text(writer, "executable", alert.event.executable);
    Text(writer, "name", NameOf(alert.event.executable));
    writer.EndObject();
  }
  writer.Key("decoy");
  writer.StartObject();
  writer.Key("capped");
  writer.Uint(alert.count);
  Text(writer, "capped_by", byUser ? "user" : "executable");
  writer.Key("cap");
  writer.Uint(alert.cap);
  Text(writer, "source", alert.source);
  writer.EndObject();
  writer.EndObject();
  return LineOf(buffer);
}

}  // namespace

std::string NewEventId() {
  // A random start per process, so that ids of lines written before a
  // restart never come again, and a counter for the lines of this run.
  static const uint64_t start = [] {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != sizeof value) {
      value = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(getpid()) << 40);
    }
    return value;
  }();
  static std::atomic<uint64_t> next{0};
  std::string id(33, '-');
  AppendHex(start, id.data());
  AppendHex(next.fetch_add(1), id.data() + 17);
  return id;
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  // The calendar time of the last second asked for, per thread: lines
  // written within one second share it.
  thread_local time_t lastSeconds = -1;
  thread_local std::tm utc{};
  if (seconds != lastSeconds) {
    gmtime_r(&seconds, &utc);
    lastSeconds = seconds;
  }
  // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", digit by digit, as one is written per
  // line (times of the system clock: from 1970 to 9999).
  std::string text = "0000-00-00T00:00:00.000000Z";
  AppendDigits(static_cast<uint64_t>(utc.tm_year + 1900), 4, &text[0]);
  AppendDigits(static_cast<uint64_t>(utc.tm_mon + 1), 2, &text[5]);
  AppendDigits(static_cast<uint64_t>(utc.tm_mday), 2, &text[8]);
  AppendDigits(static_cast<uint64_t>(utc.tm_hour), 2, &text[11]);
  AppendDigits(static_cast<uint64_t>(utc.tm_min), 2, &text[14]);
  AppendDigits(static_cast<uint64_t>(utc.tm_sec), 2, &text[17]);
  AppendDigits(static_cast<uint64_t>(micros % 1000000), 6, &text[20]);
  return text;
}

std::string FormatAlertLine(const Alert& alert) {
  if (alert.cappedBy != CapKind::kNone) return CappedLine(alert);
  // Room for a whole line with a long argument list, so that the buffer
  // seldom grows while it is written.
  constexpr size_t kLineCapacity = 4096;
  rapidjson::StringBuffer buffer(nullptr, kLineCapacity);
  Writer writer(buffer);
  BeginLine(writer, alert.time, Message(alert), "alert", kDatasetAlert);
  Number(writer, "severity", SeverityOf(alert));
  if (alert.denied) {
    // "denied" is a type of an intrusion detection, not of a file access.
    writer.Key("category");
    writer.StartArray();
    writer.String("file");
    writer.String("intrusion_detection");
    writer.EndArray();
    writer.Key("type");
    writer.StartArray();
    writer.String("access");
    writer.String("denied");
    writer.EndArray();
  } else {
    TextArray(writer, "category", "file");
    TextArray(writer, "type", EventTypeOf(alert.event.operation));
  }
  if (alert.response && !alert.response->notCalledFor) {
    Text(writer, "outcome", OutcomeOf(*alert.response));
  } else if (alert.denied) {
    Text(writer, "outcome", "failure");
  }
  Text(writer, "action", ActionName(alert.event.operation));
  Text(writer, "module", "decoyd");
  if (alert.summary) {
    Text(writer, "start", Rfc3339(alert.start));
    Text(writer, "end", Rfc3339(alert.time));
  }
  writer.EndObject();

  writer.Key("file");
  writer.StartObject();
  Text(writer, "path", alert.event.path);
  Text(writer, "directory", DirectoryOf(alert.event.path));
  Text(writer, "name", NameOf(alert.event.path));
  const std::string_view extension = ExtensionOf(NameOf(alert.event.path));
  if (!extension.empty()) Text(writer, "extension", extension);
  writer.EndObject();

  const ProcessDetails& details = alert.event.process;
  if (alert.event.pid != 0) {
    writer.Key("process");
    writer.StartObject();
    Number(writer, "pid", alert.event.pid);
    if (!alert.event.executable.empty()) {
      Text(writer, "executable", alert.event.executable);
      Text(writer, "name", NameOf(alert.event.executable));
    }
    if (details.known) {
      // A kernel thread or an ending process shows no arguments.
      if (!details.args.empty()) {
        TextList(writer, "args", details.args);
        Number(writer, "args_count", static_cast<int64_t>(details.args.size()));
      }
      writer.Key("parent");
      writer.StartObject();
      Number(writer, "pid", details.parentPid);
      writer.EndObject();
    }
    writer.EndObject();
  }
  if (details.known) {
    writer.Key("user");
    writer.StartObject();
    Text(writer, "id", std::to_string(details.userId));
    if (!alert.userName.empty()) Text(writer, "name", alert.userName);
    writer.EndObject();
  }

  writer.Key("decoy");
  writer.StartObject();
  if (!alert.event.realPath.empty()) Text(writer, "real_path", alert.event.realPath);
  writer.Key("kind");
  writer.Uint(alert.kind);
  writer.Key("count");
  writer.Uint(alert.count);
  writer.Key("repeat");
  writer.Bool(alert.summary);
  Text(writer, "source", alert.source);
  writer.Key("process_known");
  writer.Bool(alert.event.pid != 0);
  if (alert.event.pid != 0) {
    writer.Key("executable_known");
    writer.Bool(!alert.event.executable.empty());
  }
  if (details.argsTruncated) {
    writer.Key("args_truncated");
    writer.Bool(true);
  }
  if (alert.response) {
    writer.Key("response");
    writer.StartObject();
    Text(writer, "action", ResponseActionName(alert.response->action));
    writer.Key("done");
    writer.Bool(alert.response->done);
    writer.Key("earlier");
    writer.Bool(alert.response->earlier);
    Text(writer, "detail", alert.response->detail);
    if (alert.response->processEnded) {
      writer.Key("process_ended");
      writer.Bool(true);
    }
    if (alert.response->processesActedOn != 0) {
      writer.Key("processes");
      writer.Uint64(alert.response->processesActedOn);
    }
    writer.EndObject();
    if (!alert.response->incidentId.empty()) {
      writer.Key("incident");
      writer.StartObject();
      Text(writer, "id", alert.response->incidentId);
      writer.EndObject();
    }
  }
  writer.EndObject();

  writer.EndObject();
  return LineOf(buffer);
}

std::string FormatIncidentLine(std::chrono::system_clock::time_point time,
                               const IncidentSummary& incident) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  BeginLine(writer, time,
            std::string(incident.ended ? "incident ended: " : "incident held: ") + incident.id +
                ", " + std::string(ResponseActionName(incident.action)) + " of " +
                std::to_string(incident.processes.size()) + " processes after " +
                std::to_string(incident.touches) + " touches of " +
                std::to_string(incident.files.size()) + " decoys",
            "alert", kDatasetAlert);
  Number(writer, "severity", kSeverityHigh);
  TextArray(writer, "category", "process");
  TextArray(writer, "type", "info");
  Text(writer, "action", "incident");
  Text(writer, "module", "decoyd");
  Text(writer, "start", Rfc3339(incident.firstTouch));
  Text(writer, "end", Rfc3339(incident.lastTouch));
  writer.EndObject();
  writer.Key("decoy");
  writer.StartObject();
  writer.Key("incident");
  writer.StartObject();
  Text(writer, "id", incident.id);
  Text(writer, "action", ResponseActionName(incident.action));
  writer.Key("touches");
  writer.Uint64(incident.touches);
  writer.Key("pids");
  writer.StartArray();
  for (pid_t pid : incident.processes) writer.Int64(pid);
  writer.EndArray();
  const std::vector<std::string> files(incident.files.begin(), incident.files.end());
  TextList(writer, "files", files);
  writer.Key("ended");
  writer.Bool(incident.ended);
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  return LineOf(buffer);
}

std::string FormatLossLine(std::chrono::system_clock::time_point time, Loss loss, uint64_t count,
                           std::string_view source) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  const bool overflow = loss == Loss::kKernelQueueOverflow;
  BeginLine(writer, time,
            overflow
                ? "the " + std::string(source) +
                      " queue overflowed: touches of decoys may have been lost; every decoy is "
                      "checked again"
                : std::to_string(count) +
                      " alerts were dropped because they could not be written in time",
            "alert", kDatasetAlert);
  // Touches of decoys may have gone unseen: as grave as a change.
  Number(writer, "severity", kSeverityHigh);
  TextArray(writer, "category", "host");
  TextArray(writer, "type", "info");
  Text(writer, "action", overflow ? "events-lost" : "alerts-dropped");
  Text(writer, "module", "decoyd");
  writer.EndObject();
  writer.Key("decoy");
  writer.StartObject();
  if (!overflow) {
    writer.Key("dropped");
    writer.Uint64(count);
  }
  Text(writer, "source", source);
  writer.EndObject();
  writer.EndObject();
  return LineOf(buffer);
}

std::string FormatActionLine(const ActionLine& line) {
  return FormatActionLine(line, ResumeFields());
}

std::string FormatActionLine(const ActionLine& line, const ResumeFields& resume) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  BeginLine(writer, line.time, line.message, "event", kDatasetResponse);
  TextArray(writer, "category", line.category);
  TextArray(writer, "type", line.type);
  Text(writer, "action", line.action);
  Text(writer, "outcome", line.success ? "success" : "failure");
  Text(writer, "module", "decoyd");
  writer.EndObject();
  if (line.pid != 0) {
    writer.Key("process");
    writer.StartObject();
    Number(writer, "pid", line.pid);
    if (!line.executable.empty()) {
      Text(writer, "executable", line.executable);
      Text(writer, "name", NameOf(line.executable));
    }
    writer.EndObject();
  }
  if (!resume.target.empty()) {
    writer.Key("decoy");
    writer.StartObject();
    Text(writer, "resume_target", resume.target);
    if (!resume.incidentId.empty()) {
      writer.Key("incident");
      writer.StartObject();
      Text(writer, "id", resume.incidentId);
      writer.EndObject();
    }
    writer.Key("resumed_pids");
    writer.StartArray();
    for (pid_t pid : resume.resumedPids) writer.Int64(pid);
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndObject();
  return LineOf(buffer);
}

}  // namespace Decoyd
