// The steps every decoyd command shares before it drives the module:
// platform settings from the flags, finding the module library, making the
// data folder, checking and installing the rules file, choosing the event
// source. Each answers false with a message for the person running decoyd;
// none plants or removes anything.
//
// Thread safety: called from the main thread before anything else runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/events/event_source.h"

namespace Decoyd {

// Sets the framework's drive root, data folder and profile root from the
// flags that were given (the others keep the framework's defaults, which
// the QMT_* environment variables set).
void ApplyPlatformSettings(const Options& options);

// The module library: --module when given, else libqmt_decoy.so next to the
// decoyd binary, in decoyd's folder of the library folder beside it
// (../lib/decoyd), or in the build tree decoyd came from.
std::string ModuleLibraryPath(const Options& options);

// Creates the host data folder (mode 0700) when it is missing. Running as
// root, also refuses a data folder, or a folder above it, that is not owned
// by root or that other users can write: a user who could change the
// registry could make root delete the files it names. False with a message
// when the folder cannot be made or is refused.
bool PrepareDataFolder(std::string& error);

// The native path of "C:\.decoyRules".
bool RulesFilePath(std::string& path, std::string& error);

// Checks that the rules file can be read, fits the module's 10240-byte
// buffer and holds a JSON document the module accepts whole (every "meta"
// string, a non-empty "rules" list of complete rules, settings of the right
// types within the limits) and no name the module does not read (a
// misspelt setting would silently give way to the defaults: the message
// names it, where it is and the closest known name), so that a bad file is
// refused before anything is removed or planted.
bool CheckRulesFile(const std::string& path, std::string& error);

// Prepares the rules the module will read: those of `source` (--rules), or
// when it is empty those already installed as C:\.decoyRules. Native
// absolute folders in them are turned into their Windows form (see
// rules_paths.h), the text is checked as CheckRulesFile does, and it is
// written as C:\.decoyRules when it came from `source` or was converted.
// `warnings` lists the folders "createInFolders" names, literally or
// through a placeholder, that do not exist (see MissingFolders). False with `error` set, the
// installed file unchanged, when the rules are refused.
bool PrepareRulesFile(const std::string& source, std::vector<std::string>& warnings,
                      std::string& error);

// True when the installed rules (C:\.decoyRules) name the key identifier
// of the example rules: every installation that keeps it shares it, so a
// program that knows it tells decoys by their names alone.
bool UsesExampleKeyId();
// That key identifier.
const char* ExampleKeyId();

// The folders the installed rules (C:\.decoyRules) plant in (see
// PlantingFolders); none when the file cannot be read.
std::vector<std::string> InstalledPlantingFolders();

// The event source the options ask for.
std::unique_ptr<EventSource> ChooseEventSource(const Options& options, std::string& error);

// Seeds the C runtime's generator, which draws the decoy names: from --seed,
// else from the kernel's random source, so that names differ between runs
// and machines.
void SeedDecoyNames(const Options& options);

}  // namespace Decoyd
