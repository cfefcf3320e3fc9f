/*
 * Turns one Alert into a line of JSON, keeping no state between calls. FormatAlertLine streams the
 * fields into a buffer in output order, taking its sentence for people from Message and its times
 * from Rfc3339. A pid of 0 stands for an unknown process throughout: the sentence says so, and the
 * process object is left out.
 */
#include "alert.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>

namespace Decoyd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(Writer& writer, const char* key, std::string_view value) {
  writer.Key(key);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void TextArray(Writer& writer, const char* key, std::string_view value) {
  writer.Key(key);
  writer.StartArray();
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  writer.EndArray();
}

// The result may point into `path`, so `path` must outlive it. "/srv/a.txt" gives "/srv", "/a.txt"
// gives "/" rather than an empty string, and "a.txt" gives an empty view.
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

std::string Message(const Alert& alert) {
  std::string text = alert.denied ? "denied open of decoy " : "decoy touched (";
  if (!alert.denied) {
    text += ActionName(alert.event.operation);
    text += "): ";
  }
  text += alert.event.path;
  if (alert.event.pid != 0) {
    text += " by pid " + std::to_string(alert.event.pid);
    if (!alert.event.executable.empty()) text += " (" + alert.event.executable + ")";
  } else {
    text += "; process unknown: " + alert.source + " does not report it";
  }
  if (alert.summary) text += "; " + std::to_string(alert.count) + " touches in this window";
  return text;
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Whole seconds go to the calendar fields and the remainder to the fraction: 1500042
  // microseconds become second 1 and 500042, printed as 1970-01-01T00:00:01.500042Z.
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  // std::tm counts years from 1900 and months from 0. Padding the fraction to six digits keeps 42
  // microseconds as .000042 instead of .42.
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

  writer.Key("event");
  writer.StartObject();
  Text(writer, "kind", "alert");
  TextArray(writer, "category", "file");
  // A denied open carries two types and a failed outcome; other touches get the single type of
  // their operation and no outcome.
  if (alert.denied) {
    writer.Key("type");
    writer.StartArray();
    writer.String("access");
    writer.String("denied");
    writer.EndArray();
    Text(writer, "outcome", "failure");
  } else {
    TextArray(writer, "type", EventTypeOf(alert.event.operation));
  }
  Text(writer, "action", ActionName(alert.event.operation));
  Text(writer, "module", "decoyd");
  // Only a summary spans time, from the first touch of its window to the moment the summary was
  // made.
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
  writer.EndObject();

  if (alert.event.pid != 0) {
    writer.Key("process");
    writer.StartObject();
    writer.Key("pid");
    writer.Int64(alert.event.pid);
    if (!alert.event.executable.empty()) Text(writer, "executable", alert.event.executable);
    writer.EndObject();
  }

  writer.Key("decoy");
  writer.StartObject();
  writer.Key("kind");
  writer.Uint(alert.kind);
  writer.Key("count");
  writer.Uint(alert.count);
  writer.Key("repeat");
  writer.Bool(alert.summary);
  Text(writer, "source", alert.source);
  writer.Key("process_known");
  writer.Bool(alert.event.pid != 0);
  writer.EndObject();

  writer.EndObject();
  // The writer escapes a newline inside a path, so the one added here is the only one in the line
  // and ends the record.
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  return line;
}

}  // namespace Decoyd
