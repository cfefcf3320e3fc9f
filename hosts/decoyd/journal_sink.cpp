/*
 * Turns one alert, a line of JSON, into a flat list of "NAME=value" strings and hands them to the
 * system journal as a single entry. JournalFieldsOf parses the line, puts the fixed fields first
 * and lets Flatten walk the remaining members down to their plain values. An empty list means that
 * the line was no JSON object, and Send relies on that to refuse it. Send keeps no state between
 * alerts and reports a failure through its return value and `error`.
 */
#include "hosts/decoyd/journal_sink.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cctype>
#include <cstring>

namespace Decoyd {
namespace {

// The journal allows names of at most 64 characters: A-Z, 0-9 and '_', not
// starting with '_' or a digit.
constexpr size_t kMaxNameLength = 64;
// Where the journal takes entries. The library drops an entry silently when
// nothing is there, so decoyd looks first.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Runs of other characters become one '_', and none follows the prefix directly because
// `separated` starts true: "file.path" gives DECOY_FILE_PATH and "@timestamp" gives
// DECOY_TIMESTAMP.
std::string FieldName(const std::string& path) {
  std::string name = "DECOY_";
  bool separated = true;
  for (const char character : path) {
    const unsigned char byte = static_cast<unsigned char>(character);
    // isalnum depends on the locale and may accept bytes above 0x7F, which a journal name cannot
    // hold.
    if (std::isalnum(byte) && byte < 0x80) {
      name += static_cast<char>(std::toupper(byte));
      separated = false;
    } else if (!separated) {
      name += '_';
      separated = true;
    }
  }
  while (name.back() == '_') name.pop_back();
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

std::string ValueText(const rapidjson::Value& value) {
  // Strings go in without JSON quotes or escapes; other values keep their JSON text, such as 42,
  // true or null.
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Flatten(const std::string& path, const rapidjson::Value& value,
             std::vector<std::string>& fields) {
  if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      Flatten(path.empty() ? name : path + "." + name, member.value, fields);
    }
  } else if (value.IsArray()) {
    // Items share their array's path, so ["a","b"] under "tags" gives DECOY_TAGS=a and
    // DECOY_TAGS=b; an empty array gives no field.
    for (const rapidjson::Value& item : value.GetArray()) Flatten(path, item, fields);
  } else {
    fields.push_back(FieldName(path) + "=" + ValueText(value));
  }
}

}  // namespace

std::vector<std::string> JournalFieldsOf(const std::string& alertLine) {
  rapidjson::Document document;
  document.Parse(alertLine.c_str(), alertLine.size());
  if (document.HasParseError() || !document.IsObject()) return {};
  const rapidjson::Value& alert = document;
  std::vector<std::string> fields;
  const auto message = alert.FindMember("message");
  fields.push_back("MESSAGE=" + (message != alert.MemberEnd() && message->value.IsString()
                                     ? ValueText(message->value)
                                     : std::string("decoy alert")));
  fields.push_back("PRIORITY=" + std::to_string(kAlertPriority));
  fields.push_back("SYSLOG_IDENTIFIER=decoyd");
  for (const auto& member : alert.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (name != "message") Flatten(name, member.value, fields);
  }
  return fields;
}

bool JournalSink::Send(const std::string& line, std::string& error) {
  const std::vector<std::string> fields = JournalFieldsOf(line);
  if (fields.empty()) {
    error = "not an alert line";
    return false;
  }
  struct stat status {};
  if (stat(kJournalSocket, &status) != 0 || !S_ISSOCK(status.st_mode)) {
    error = std::string("no journal takes entries at ") + kJournalSocket;
    return false;
  }
  // The parts point into the strings of `fields`, which must stay alive and unchanged until the
  // send returns.
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (const std::string& field : fields) {
    parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  // The library returns a negative error number instead of setting errno.
  const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (result < 0) {
    error = std::string("the journal refused an alert: ") + std::strerror(-result);
    return false;
  }
  return true;
}

}  // namespace Decoyd
