#include "tests/decoyd/ecs_check.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <regex>
#include <string_view>

namespace DecoydTest {
namespace {

// The schema version these types are taken from.
constexpr std::string_view kVersion = "8.17.0";

enum class Type { kKeyword, kKeywordList, kText, kLong, kDate };

// The ECS fields an alert line may hold, with their types (ECS 8.17).
const std::map<std::string, Type, std::less<>>& Fields() {
  static const std::map<std::string, Type, std::less<>> fields = {
      {"@timestamp", Type::kDate},         {"message", Type::kText},
      {"ecs.version", Type::kKeyword},     {"host.name", Type::kKeyword},
      {"host.hostname", Type::kKeyword},   {"event.id", Type::kKeyword},
      {"event.kind", Type::kKeyword},      {"event.category", Type::kKeywordList},
      {"event.type", Type::kKeywordList},  {"event.action", Type::kKeyword},
      {"event.outcome", Type::kKeyword},   {"event.reason", Type::kKeyword},
      {"event.module", Type::kKeyword},    {"event.dataset", Type::kKeyword},
      {"event.provider", Type::kKeyword},  {"event.severity", Type::kLong},
      {"event.sequence", Type::kLong},     {"event.start", Type::kDate},
      {"event.end", Type::kDate},          {"event.created", Type::kDate},
      {"file.path", Type::kKeyword},       {"file.directory", Type::kKeyword},
      {"file.name", Type::kKeyword},       {"file.extension", Type::kKeyword},
      {"process.pid", Type::kLong},        {"process.executable", Type::kKeyword},
      {"process.name", Type::kKeyword},    {"process.args", Type::kKeywordList},
      {"process.args_count", Type::kLong}, {"process.parent.pid", Type::kLong},
      {"user.id", Type::kKeyword},         {"user.name", Type::kKeyword},
  };
  return fields;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Allowed values of ECS's categorisation fields; true for other fields.
bool AllowedValue(std::string_view field, std::string_view value) {
  if (field == "event.kind") {
    return OneOf(value, {"alert", "asset", "enrichment", "event", "metric", "state",
                         "pipeline_error", "signal"});
  }
  if (field == "event.category") {
    return OneOf(
        value,
        {"api",      "authentication", "configuration", "database",      "driver",
         "email",    "file",           "host",          "iam",           "intrusion_detection",
         "library",  "malware",        "network",       "package",       "process",
         "registry", "session",        "threat",        "vulnerability", "web"});
  }
  if (field == "event.type") {
    return OneOf(value, {"access", "admin", "allowed", "change", "connection", "creation",
                         "deletion", "denied", "device", "end", "error", "group", "indicator",
                         "info", "installation", "protocol", "start", "user"});
  }
  if (field == "event.outcome") return OneOf(value, {"failure", "success", "unknown"});
  return true;
}

bool IsDate(std::string_view text) {
  static const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  return std::regex_match(text.begin(), text.end(), date);
}

void CheckLeaf(const std::string& field, Type type, const rapidjson::Value& value,
               std::string& violations) {
  const auto fail = [&](const std::string& why) { violations += field + ": " + why + "\n"; };
  switch (type) {
    case Type::kKeyword:
    case Type::kText:
      if (!value.IsString()) return fail("not a string");
      if (value.GetStringLength() == 0) return fail("empty");
      if (!AllowedValue(field, value.GetString())) fail("not an allowed value");
      return;
    case Type::kKeywordList:
      if (!value.IsArray() || value.Empty()) return fail("not a non-empty array");
      for (const rapidjson::Value& item : value.GetArray()) {
        if (!item.IsString()) return fail("holds a value that is not a string");
        if (!AllowedValue(field, item.GetString())) {
          fail(std::string("holds ") + item.GetString() + ", not an allowed value");
        }
      }
      return;
    case Type::kLong:
      if (!value.IsInt64()) fail("not an integer");
      return;
    case Type::kDate:
      if (!value.IsString() || !IsDate(value.GetString())) fail("not an RFC 3339 UTC time");
      return;
  }
}

void Walk(const std::string& prefix, const rapidjson::Value& object, std::string& violations) {
  for (const auto& member : object.GetObject()) {
    const std::string field = prefix + member.name.GetString();
    if (prefix.empty() && field == "decoy") {
      if (!member.value.IsObject()) violations += "decoy: not an object\n";
      continue;
    }
    const auto known = Fields().find(field);
    if (known != Fields().end()) {
      CheckLeaf(field, known->second, member.value, violations);
    } else if (member.value.IsObject()) {
      Walk(field + ".", member.value, violations);
    } else {
      violations += field + ": not a field of the schema\n";
    }
  }
}

const rapidjson::Value* Find(const rapidjson::Value& alert, std::string_view field) {
  const rapidjson::Value* at = &alert;
  for (size_t start = 0; start <= field.size();) {
    const size_t dot = std::min(field.find('.', start), field.size());
    const std::string part(field.substr(start, dot - start));
    if (!at->IsObject() || !at->HasMember(part.c_str())) return nullptr;
    at = &(*at)[part.c_str()];
    start = dot + 1;
  }
  return at;
}

}  // namespace

std::string ParseStrictly(const std::string& line, rapidjson::Document& document) {
  document.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
  if (document.HasParseError()) {
    return std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) +
           " at byte " + std::to_string(document.GetErrorOffset());
  }
  if (!document.IsObject()) return "not a JSON object";
  return {};
}

std::string EcsViolations(const rapidjson::Value& alert) {
  if (!alert.IsObject()) return "not an object\n";
  std::string violations;
  Walk("", alert, violations);
  for (const char* required :
       {"@timestamp", "message", "ecs.version", "host.name", "event.id", "event.kind",
        "event.category", "event.type", "event.action", "event.severity", "decoy"}) {
    if (Find(alert, required) == nullptr) violations += std::string(required) + ": missing\n";
  }
  const rapidjson::Value* version = Find(alert, "ecs.version");
  if (version != nullptr && version->IsString() && version->GetString() != kVersion) {
    violations += "ecs.version: not " + std::string(kVersion) + "\n";
  }
  const rapidjson::Value* extension = Find(alert, "file.extension");
  if (extension != nullptr && extension->IsString() && extension->GetString()[0] == '.') {
    violations += "file.extension: starts with a dot\n";
  }
  const rapidjson::Value* args = Find(alert, "process.args");
  const rapidjson::Value* count = Find(alert, "process.args_count");
  if (args != nullptr && count != nullptr && args->IsArray() && count->IsInt64() &&
      static_cast<int64_t>(args->Size()) != count->GetInt64()) {
    violations += "process.args_count: not the length of process.args\n";
  }
  return violations;
}

}  // namespace DecoydTest
