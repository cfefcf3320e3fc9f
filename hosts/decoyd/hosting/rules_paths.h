// Folders written the Linux way in a rules file. The module names every
// folder in the Windows form of its namespace ("C:\srv\share", drive C:
// standing for the folder --drive-root gives, "/" by default); a rules
// file written for a Linux machine may name them as native absolute paths
// ("/srv/share"). Before decoyd installs a rules text, each element of
// "createInFolders" and "ignoreFolders" that starts with '/' is replaced by
// the Windows form of that native path (the drive whose root holds it; a
// trailing '/' stays a trailing '\', which ignoreFolders' text matching
// needs). Everything else in the text, comments and spacing included, stays
// byte for byte, so a text without such paths comes out unchanged.
//
// Thread safety: stateless functions; they read the framework's drive
// mapping, which is set before they run.
#pragma once

#include <string>
#include <vector>

namespace Decoyd {

// Rewrites the native absolute folders of `text` (see above) into `result`
// and counts them in `converted`. False with `error` set when a folder lies
// outside every mapped drive, so that it could never be watched.
bool ConvertNativeFolders(const std::string& text, std::string& result, size_t& converted,
                          std::string& error);

// The folders "createInFolders" names that do not exist, each once (in the
// order first named) as "C:\x (/x)", in the letter case the rules or the
// profile give it: literal folders, and each profile's expansion of an
// entry with placeholders (its user folders as its user-dirs name them).
// Their decoys would be recorded but could not be written. Reads the same
// text ConvertNativeFolders takes.
std::vector<std::string> MissingFolders(const std::string& text);

// The folders "createInFolders" names, as MissingFolders expands them, that
// exist: native paths, each once, in the order first named. A planting by
// these rules writes its decoys in no other folder. Reads the same text.
std::vector<std::string> PlantingFolders(const std::string& text);

}  // namespace Decoyd
