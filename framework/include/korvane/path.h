// Korvane::OS::Path: operations on path texts, and the mapping between the
// Windows path namespace the engine works in and the platform's own paths.
//
// Forms: every operation that takes a `native` flag reads the path in the
// Windows form when the flag is false ("C:\a\b", "${P}\x"; '\' and '/' both
// separate) and as a platform path when it is true ('/' separates on POSIX).
// Roots: "X:\" (a drive root, which keeps its separator), "X:", "${P}" (the
// host data folder) and a leading separator; text operations never remove a
// root.
//
// Mapping (`ToNativePath`, `ToWindowsPath`, the expansions) reads the
// platform settings of "qmt/platform.h" (drive roots, data folder, profile
// root) and, for case-insensitive lookups, the file system.
//
// All operations are static, never throw and answer false on failure,
// leaving their output unchanged. Thread safety: they keep no state of their
// own; concurrent calls on distinct strings are safe.
#pragma once

#include <cstdint>

#include "korvane/string.h"

namespace Korvane::OS {

class Path {
 public:
  // Called once per expansion: the pattern as given and the expanded folder in
  // Windows form. Answering false stops the enumeration.
  using ExpansionCallback = bool (*)(const Utils::String& pattern, const Utils::String& expanded,
                                     void* context);

  // Appends a separator ('\' in Windows form, '/' native) unless `path` is
  // empty or already ends with one, then `component`. False for a null
  // component.
  static bool Join(Utils::String& path, const char* component, bool native = false);

  // Removes the last component and the separators before it ("C:\a\b" ->
  // "C:\a", "C:\a" -> "C:\", "${P}\x" -> "${P}", "a" -> ""); trailing
  // separators are ignored. False when only a root (or nothing) is left.
  static bool RemoveLast(Utils::String& path, bool native = false);

  // The folder part: the text before the last separator, without trailing
  // separators, except that a root keeps its form ("c:\x" -> "c:\",
  // "c:\a\b.txt" -> "c:\a", "c:\a\" -> "c:\a", "${P}\x" -> "${P}").
  // False for a bare name (no separator: it has no folder). The buffer form
  // writes the NUL-terminated folder only when it fits into size - 1
  // characters, and writes nothing otherwise.
  static bool CopyDirectoryName(const char* path, char* buffer, uint32_t size, bool native = false);
  static bool CopyDirectoryName(const Utils::String& path, Utils::String& folder,
                                bool native = false);

  // The file name: the text after the last separator (or after a root such as
  // "c:"); a bare name is its own file name. False when that text is empty
  // (a trailing separator, a root alone, an empty path).
  static bool CopyFileName(const char* path, Utils::String& name, bool native = false);
  static bool CopyFileName(const Utils::String& path, Utils::String& name, bool native = false);

  // True when the text holds one of the placeholders %USER%, %DOCUMENTS%,
  // %DOWNLOADS%, %DESKTOP%, %PICTURES%, %APPDATA%, %MUSIC%, %VIDEOS%,
  // %TEMPLATES%, %PUBLIC% (letter case ignored).
  static bool PathCanBeExpanded(const char* path);

  // Expands the placeholders of `pattern` once per user profile and hands
  // each result, in Windows form, to `callback` until it answers false.
  // Text around a placeholder is kept; the folders need not exist.
  //
  // POSIX: each sub-folder of the profile root, in byte order of its name,
  // dot-folders skipped. %USER% is the profile's folder, %APPDATA% its
  // ".config" folder, %DOCUMENTS% %DOWNLOADS% %DESKTOP% %PICTURES% %MUSIC%
  // %VIDEOS% %TEMPLATES% %PUBLIC% the profile's user folders as its
  // ".config/user-dirs.dirs" names them (XDG_..._DIR, XDG_PUBLICSHARE_DIR
  // for %PUBLIC%) when the profile's owner owns them (else "Documents",
  // "Downloads", "Desktop", "Pictures", "Music", "Videos", "Templates",
  // "Public"). A profile whose folder lies outside every drive root yields
  // nothing.
  //
  // Windows: the profiles of the system's profile list (the key
  // "ProfileList" of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; the
  // accounts of people, S-1-5-21-...), in the order of their folders' texts. A process running
  // as SYSTEM (a service) expands every listed profile with that user's own
  // folders: her "User Shell Folders" in her hive when it is loaded
  // (HKEY_USERS\<SID>; %USERPROFILE% there is her profile), else the usual
  // folders in her profile ("Documents", "Downloads", "Desktop", "Pictures",
  // "AppData\Roaming", "Music", "Videos", the Templates folder below
  // "AppData\Roaming\Microsoft\Windows"); SYSTEM's own profile is not among them. %PUBLIC%
  // is the machine's one Public folder (FOLDERID_Public) for every profile,
  // so each distinct expansion is handed over once. Any other
  // process expands its own profile with the shell's known folders, and
  // every other listed profile with each folder where the caller's lies
  // relative to her own profile. The environment variable
  // QMT_PROFILE_REGISTRY, when set, names a key below the caller's
  // HKEY_CURRENT_USER whose "ProfileList" and "Users" sub-keys stand in for
  // the machine's profile list and HKEY_USERS, and selects the service's
  // view: a test seam for a process that is not SYSTEM, which gives nobody
  // but the caller a say.
  //
  // False when the pattern holds no placeholder, the callback is null or no
  // profile can be listed.
  static bool EnumerateExpandedEnvironmentVariable(const char* pattern, ExpansionCallback callback,
                                                   void* context);

  // Windows form -> platform path. "X:\a\b" names <root of X>/a/b and
  // "${P}\a" names <data folder>/a. Each component is looked up the way
  // Windows does, ignoring letter case in Unicode as FoldForComparison
  // folds it: an entry spelled exactly as given wins, otherwise the entry
  // that matches when folded (the first in byte order when several do); a
  // component that does not exist keeps the spelling given. "." and empty
  // components are dropped and ".." goes up one level, never above the
  // root. With `exactName` the final component (a file's name) is taken
  // exactly as given on platforms whose file names differ by case; only the
  // folders above it are looked up. False for an unmapped drive, a missing
  // data folder, a drive-relative ("C:x") or relative path.
  static bool ToNativePath(const char* windowsPath, Utils::String& native, bool exactName = false);

  // Folds the letter case of the parts of a path that the platform's file
  // system compares without regard to case, so that the path can be
  // compared with a recorded decoy path (which the engine folds the same
  // way). The folders fold in Unicode on every platform, as Windows
  // compares names ("C:\DONNÉES" and "c:\données" fold alike; see
  // framework/src/case_folding.h), which is also how the POSIX mapping
  // above looks them up. The file's name folds in ASCII only on Windows,
  // as the naming rules lower-case names, and stays exact elsewhere, where
  // "REPORT.TXT" beside a decoy "report.txt" is another file. Bytes that
  // are not UTF-8 fold as ASCII. A null path stays null.
  static void FoldForComparison(Utils::String& path);

  // Platform path -> Windows form, for paths reported by the platform: the
  // drive whose root is the longest prefix of the path (whole components)
  // gives "X:\..." with '\' separators. False when no drive root holds it.
  static bool ToWindowsPath(const char* nativePath, Utils::String& windows);
};

}  // namespace Korvane::OS
