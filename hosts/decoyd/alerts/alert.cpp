#include "hosts/decoyd/alerts/alert.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace Decoyd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length of the valid UTF-8 sequence at the start of `text` (shortest
// form, no surrogates, at most U+10FFFF); 0 when it does not start with one.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendEscape(std::string& out, unsigned int code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

// `text` as Text writes it; see there.
void Text(Writer& writer, std::string_view text) {
  std::string literal = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (length == 0) {
      AppendEscape(literal, 0xDC00 + byte);
      ++at;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      literal += '\\';
      literal += static_cast<char>(byte);
    } else if (byte < 0x20) {
      AppendEscape(literal, byte);
    } else {
      literal.append(text.substr(at, length));
    }
    at += length;
  }
  literal += '"';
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

std::string_view DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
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

// The fields every line of decoyd carries: the schema version, the host,
// and an id no other line has.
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
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%016llx", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(next.fetch_add(1)));
  return text;
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros % 1000000));
  return text;
}

std::string FormatAlertLine(const Alert& alert) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  Text(writer, "@timestamp", Rfc3339(alert.time));
  Text(writer, "message", Message(alert));
  CommonFields(writer);

  writer.Key("event");
  writer.StartObject();
  Text(writer, "kind", "alert");
  Text(writer, "id", NewEventId());
  Number(writer, "severity", SeverityOf(alert));
  TextArray(writer, "category", "file");
  if (alert.denied) {
    writer.Key("type");
    writer.StartArray();
    writer.String("access");
    writer.String("denied");
    writer.EndArray();
  } else {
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
  writer.StartObject();
  Text(writer, "@timestamp", Rfc3339(time));
  Text(writer, "message",
       std::string(incident.ended ? "incident ended: " : "incident held: ") + incident.id + ", " +
           std::string(ResponseActionName(incident.action)) + " of " +
           std::to_string(incident.processes.size()) + " processes after " +
           std::to_string(incident.touches) + " touches of " +
           std::to_string(incident.files.size()) + " decoys");
  CommonFields(writer);
  writer.Key("event");
  writer.StartObject();
  Text(writer, "kind", "alert");
  Text(writer, "id", NewEventId());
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
  writer.StartObject();
  Text(writer, "@timestamp", Rfc3339(time));
  const bool overflow = loss == Loss::kKernelQueueOverflow;
  Text(writer, "message",
       overflow ? "the " + std::string(source) +
                      " queue overflowed: touches of decoys may have been lost; every decoy is "
                      "checked again"
                : std::to_string(count) +
                      " alerts were dropped because they could not be written in time");
  CommonFields(writer);
  writer.Key("event");
  writer.StartObject();
  Text(writer, "kind", "alert");
  Text(writer, "id", NewEventId());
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

}  // namespace Decoyd
