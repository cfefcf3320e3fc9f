/*
 * Holds a parsed log line against tables of schema facts and gathers the mismatches as text, one
 * "field: reason" per line, with an empty string for a line that fits. ParseStrictly turns text
 * into a document; EcsViolations then walks its members, sending known fields through CheckLeaf to
 * Misfit, and goes on to the rules that span several fields. The lookup tables are built from the
 * included arrays on first use and not changed afterwards. The checks append to one shared string
 * instead of stopping at the first mismatch, so a failing test shows them together.
 */
#include "tests/decoyd/ecs_check.h"

#include <arpa/inet.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace DecoydTest {
namespace {

// Misfit gives kKeyword and kText the same check, and likewise kGeoPoint and kObject. A new
// enumerator needs a case there.
enum class EcsType { kKeyword, kText, kLong, kFloat, kBoolean, kDate, kIp, kGeoPoint, kObject };

struct EcsField {
  std::string_view name;
  EcsType type;
  bool array;  // the schema normalises the field to an array
};

// A pair from one of two tables: a field and a value it may hold in kEcsAllowedValues, or a
// category and a type it expects in kEcsExpectedTypes, where `field` holds the category.
struct EcsFact {
  std::string_view field;
  std::string_view value;
};

#include "tests/decoyd/ecs_facts.inc"

// The schema version the facts are taken from, and that lines must name.
constexpr std::string_view kVersion = "8.17.0";
// Stops the build when the facts are taken from another version than the one lines are held to, so
// the two have to change together.
static_assert(kEcsFactsFrom.find(kVersion) != std::string_view::npos);

// The map points into kEcsFields rather than copying it, which works because that table lasts as
// long as the program. If a name occurred twice, the first entry would stay.
const std::map<std::string_view, const EcsField*>& Fields() {
  static const std::map<std::string_view, const EcsField*> fields = [] {
    std::map<std::string_view, const EcsField*> byName;
    for (const EcsField& field : kEcsFields) byName.emplace(field.name, &field);
    return byName;
  }();
  return fields;
}

using FactSet = std::set<std::pair<std::string_view, std::string_view>>;

// The array's length is deduced, so one function serves both fact tables.
template <size_t size>
FactSet SetOf(const EcsFact (&facts)[size]) {
  FactSet set;
  for (const EcsFact& fact : facts) set.emplace(fact.field, fact.value);
  return set;
}

bool HasAllowedValues(std::string_view field) {
  static const std::set<std::string_view> fields = [] {
    std::set<std::string_view> names;
    for (const EcsFact& fact : kEcsAllowedValues) names.insert(fact.field);
    return names;
  }();
  return fields.count(field) != 0;
}

bool Allowed(std::string_view field, std::string_view value) {
  static const FactSet allowed = SetOf(kEcsAllowedValues);
  // A field with no listed values takes any value; the list restricts only the fields that occur
  // in it.
  return !HasAllowedValues(field) || allowed.count({field, value}) != 0;
}

bool Expects(std::string_view category, std::string_view type) {
  static const FactSet expected = SetOf(kEcsExpectedTypes);
  return expected.count({category, type}) != 0;
}

bool IsDate(std::string_view text) {
  // The zone is required, as Z or an offset such as +02:00, and a fraction has one to nine digits,
  // enough for nanoseconds. This tests the shape, not whether the month or hour is in range.
  static const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  return std::regex_match(text.begin(), text.end(), date);
}

bool IsIp(const char* text) {
  // 16 bytes hold the longer of the two forms, an IPv6 address. inet_pton answers 1 only when it
  // could read the whole text.
  unsigned char address[16];
  return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// Why one value does not fit `type`; empty when it does.
std::string Misfit(const std::string& field, EcsType type, const rapidjson::Value& value) {
  // The answers are fragments, worded to follow "field: " or "holds a value " in CheckLeaf.
  switch (type) {
    case EcsType::kKeyword:
    case EcsType::kText:
      if (!value.IsString()) return "not a string";
      // An empty string counts as a misfit: a field without a value should be left out of the
      // line.
      if (value.GetStringLength() == 0) return "empty";
      if (!Allowed(field, value.GetString())) {
        return std::string("\"") + value.GetString() + "\" is not an allowed value";
      }
      return {};
    case EcsType::kLong:
      return value.IsInt64() ? "" : "not an integer";
    case EcsType::kFloat:
      // Whole numbers pass too, since JSON may write a float as 5.
      return value.IsNumber() ? "" : "not a number";
    case EcsType::kBoolean:
      return value.IsBool() ? "" : "not a boolean";
    case EcsType::kDate:
      return value.IsString() && IsDate(value.GetString()) ? "" : "not an RFC 3339 time";
    case EcsType::kIp:
      return value.IsString() && IsIp(value.GetString()) ? "" : "not an IP address";
    case EcsType::kGeoPoint:
    case EcsType::kObject:
      return value.IsObject() ? "" : "not an object";
  }
  return "of no known type";
}

void CheckLeaf(const std::string& field, const EcsField& known, const rapidjson::Value& value,
               std::string& violations) {
  const auto fail = [&](const std::string& why) { violations += field + ": " + why + "\n"; };
  if (!known.array) {
    if (value.IsArray()) return fail("an array, which the schema does not make it");
    const std::string why = Misfit(field, known.type, value);
    if (!why.empty()) fail(why);
    return;
  }
  // A field marked as an array must be one even for a single value: "x" fails where ["x"] passes.
  // An empty array fails as well.
  if (!value.IsArray() || value.Empty()) return fail("not a non-empty array");
  // Goes on after a misfit, so each bad element gets its own line.
  for (const rapidjson::Value& item : value.GetArray()) {
    const std::string why = Misfit(field, known.type, item);
    if (!why.empty()) fail("holds a value " + why);
  }
}

// Builds dotted names on the way down: "event" is looked up first and, if it is not itself a known
// field, its members are visited with the prefix "event.", giving names like "event.action".
// `object` must be a JSON object, which both callers check first.
void Walk(const std::string& prefix, const rapidjson::Value& object, std::string& violations) {
  for (const auto& member : object.GetObject()) {
    const std::string field = prefix + member.name.GetString();
    // Only the top level "decoy" is exempt from the schema; it must be an object, but its members
    // are not looked at.
    if (prefix.empty() && field == "decoy") {
      if (!member.value.IsObject()) violations += "decoy: not an object\n";
      continue;
    }
    const auto known = Fields().find(field);
    if (known != Fields().end()) {
      // A known field ends the descent, so the members of one typed as an object are not checked
      // one by one.
      CheckLeaf(field, *known->second, member.value, violations);
    } else if (member.value.IsObject()) {
      Walk(field + ".", member.value, violations);
    } else {
      violations += field + ": not a field of the schema\n";
    }
  }
}

const rapidjson::Value* Find(const rapidjson::Value& line, std::string_view field) {
  const rapidjson::Value* at = &line;
  // The end of the text stands in for a missing last dot. For "event.kind" (10 characters) the
  // dots are taken at 5 and 10, and start goes 0, 6, 11, which ends the loop.
  for (size_t start = 0; start <= field.size();) {
    const size_t dot = std::min(field.find('.', start), field.size());
    const std::string part(field.substr(start, dot - start));
    if (!at->IsObject() || !at->HasMember(part.c_str())) return nullptr;
    at = &(*at)[part.c_str()];
    start = dot + 1;
  }
  return at;
}

std::vector<std::string_view> Strings(const rapidjson::Value* list) {
  std::vector<std::string_view> strings;
  // Takes null, so the result of Find can be passed straight in. The views point into the line and
  // must not outlive it.
  if (list == nullptr || !list->IsArray()) return strings;
  for (const rapidjson::Value& item : list->GetArray()) {
    if (item.IsString()) strings.emplace_back(item.GetString(), item.GetStringLength());
  }
  return strings;
}

// Each type must be one that a category of the line expects, and each
// category must be given a type it expects.
void CheckCategorisation(const rapidjson::Value& line, std::string& violations) {
  const std::vector<std::string_view> categories = Strings(Find(line, "event.category"));
  const std::vector<std::string_view> types = Strings(Find(line, "event.type"));
  for (const std::string_view type : types) {
    if (std::none_of(categories.begin(), categories.end(),
                     [&](std::string_view category) { return Expects(category, type); })) {
      violations += "event.type: " + std::string(type) + " is expected by none of the categories\n";
    }
  }
  for (const std::string_view category : categories) {
    // Without any types each category would be reported here, though the cause is the missing
    // event.type, which the check for required fields names.
    if (!types.empty() && std::none_of(types.begin(), types.end(), [&](std::string_view type) {
          return Expects(category, type);
        })) {
      violations += "event.category: " + std::string(category) + " expects none of the types\n";
    }
  }
}

}  // namespace

std::string ParseStrictly(const std::string& line, rapidjson::Document& document) {
  // RapidJSON copies string bytes unchecked unless told otherwise; this flag makes invalid UTF-8
  // an error. Text after the first value, such as a second object on the same line, is an error
  // too.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
  if (document.HasParseError()) {
    return std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) +
           " at byte " + std::to_string(document.GetErrorOffset());
  }
  if (!document.IsObject()) return "not a JSON object";
  return {};
}

std::string EcsViolations(const rapidjson::Value& line) {
  // Walk may only be given an object, so anything else is answered before it runs.
  if (!line.IsObject()) return "not an object\n";
  std::string violations;
  Walk("", line, violations);
  CheckCategorisation(line, violations);
  std::vector<std::string_view> required(std::begin(kEcsRequired), std::end(kEcsRequired));
  // Demanded of each line on top of the table's own list. Daemon::NextAlert reads event.id without
  // looking for it first and relies on its being here.
  for (const std::string_view ours :
       {"message", "host.name", "event.id", "event.kind", "event.category", "event.type",
        "event.action", "event.dataset"}) {
    required.push_back(ours);
  }
  const rapidjson::Value* kind = Find(line, "event.kind");
  // Lines of another kind need neither a severity nor a decoy.
  if (kind != nullptr && kind->IsString() && std::string_view(kind->GetString()) == "alert") {
    required.push_back("event.severity");
    required.push_back("decoy");
  }
  for (const std::string_view field : required) {
    if (Find(line, field) == nullptr) violations += std::string(field) + ": missing\n";
  }
  const rapidjson::Value* version = Find(line, "ecs.version");
  // Compares the text, not the pointers, because kVersion is a string_view. A missing version is
  // not this check's concern.
  if (version != nullptr && version->IsString() && version->GetString() != kVersion) {
    violations += "ecs.version: not " + std::string(kVersion) + "\n";
  }
  const rapidjson::Value* extension = Find(line, "file.extension");
  // An empty extension is harmless here: its first character is the terminating zero.
  if (extension != nullptr && extension->IsString() && extension->GetString()[0] == '.') {
    violations += "file.extension: starts with a dot\n";
  }
  const rapidjson::Value* args = Find(line, "process.args");
  const rapidjson::Value* count = Find(line, "process.args_count");
  // Compared only when both are present and of the right kind; three arguments with a count of 2
  // are reported. The size is unsigned, hence the cast.
  if (args != nullptr && count != nullptr && args->IsArray() && count->IsInt64() &&
      static_cast<int64_t>(args->Size()) != count->GetInt64()) {
    violations += "process.args_count: not the length of process.args\n";
  }
  return violations;
}

std::string EcsViolationsOfLine(const std::string& line) {
  rapidjson::Document document;
  const std::string parse = ParseStrictly(line, document);
  // ParseStrictly's answer has no line end, unlike those of EcsViolations, so one is added to make
  // both read alike.
  return parse.empty() ? EcsViolations(document) : parse + "\n";
}

}  // namespace DecoydTest
