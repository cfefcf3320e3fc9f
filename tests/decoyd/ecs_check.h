// Checking a line decoyd writes against the Elastic Common Schema 8.17, as
// its published field definitions give it (the facts are generated into
// tests/decoyd/ecs_facts.inc by tests/decoyd/extract_ecs_facts.py): a
// strict parse (one JSON object, valid UTF-8, nothing after it); every
// field outside decoyd's own "decoy" object a field of the schema, with the
// schema's type (keyword and text as strings, long as integers, dates in
// RFC 3339, arrays where the schema normalises to one); allowed values of
// the categorisation fields; each event.type expected by one of the line's
// event.category values and each category given a type it expects; the
// schema's required fields, and those decoyd puts in every line
// (message, host.name, event.id, kind, category, type, action, dataset, and
// for alerts severity and the "decoy" object).
// Thread safety: pure functions.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace DecoydTest {

// Parses `line` strictly into `document`; empty on success, else why not.
std::string ParseStrictly(const std::string& line, rapidjson::Document& document);

// Every way `line` departs from the schema, one per line; empty when none.
std::string EcsViolations(const rapidjson::Value& line);

// Parses and checks one line; empty when it is a clean line, else why not.
std::string EcsViolationsOfLine(const std::string& line);

}  // namespace DecoydTest
