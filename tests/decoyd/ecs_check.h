// Checking an alert line against the Elastic Common Schema as decoyd uses
// it: a strict parse (one JSON object, valid UTF-8, nothing after it), every
// field of an ECS field set with the type ECS gives it (keyword strings,
// longs as integers, dates in RFC 3339, arrays where ECS expects them),
// categorisation values from ECS's allowed lists, and the fields every line
// must carry. Fields of the "decoy" object are decoyd's own and only need
// to be there.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace DecoydTest {

// Parses `line` strictly into `document`; empty on success, else why not.
std::string ParseStrictly(const std::string& line, rapidjson::Document& document);

// Every way `alert` departs from the schema, one per line; empty when none.
std::string EcsViolations(const rapidjson::Value& alert);

}  // namespace DecoydTest
