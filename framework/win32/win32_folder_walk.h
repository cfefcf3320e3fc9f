// Where a path-taking file operation that changes something acts on
// Windows, so that nothing a user arranged in her folders steers it.
//
// The folder that holds the final component is opened component by
// component, each by its long path, from a trusted root: the host data
// folder for a "${P}" path, else the folder of the profile (as the profile
// list and the shell name it) that holds the path, else the drive or share
// root. The trusted root is opened as it is named, links followed: the
// administrator set it up. Every component below it is opened without
// following a reparse point and refused when it is a junction or symbolic
// link (a name surrogate that a user can make). Each folder so opened must
// be, by the system's own answer (its name on its volume), the named
// component of the folder before it, on the same volume: a link that the
// system followed nonetheless (Wine shows a Unix symbolic link as a plain
// folder to an open that asks not to follow) is refused as well. A volume
// mount point, which only an administrator can set up, is crossed: the walk
// goes on from the mounted volume's root.
//
// Every folder opened stays open, without sharing delete access, until the
// walk ends: none of them can be renamed, removed or replaced meanwhile, so
// the final component's long path names an entry of the folder that was
// checked, as a name relative to the folder's handle would.
//
// Ownership: a `FolderWalk` owns its handles (closed at destruction) and
// allocates. Thread safety: one object per operation, on one thread.
#pragma once

#include <string>
#include <vector>

#include "framework/win32/win32_support.h"

namespace Korvane::OS::Win32 {

// Where an open entry lies: its volume and its path from the volume's root.
struct EntryIdentity {
  std::wstring path;  // "\a\b", "\" for the root
  DWORD volume = 0;

  bool Read(HANDLE handle);
  // Whether this is the entry `name` of `folder`, ignoring letter case.
  bool IsEntryOf(const EntryIdentity& folder, const std::wstring& name) const;
};

class FolderWalk {
 public:
  FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Opens the folder of `path` (a platform path in UTF-8); `windowsPath` is
  // the path as the caller gave it, which tells a "${P}" path. False with
  // the last error and errno set: ERROR_PATH_NOT_FOUND for a missing folder,
  // ERROR_CANT_ACCESS_FILE (ELOOP) for a refused link, ERROR_INVALID_NAME for
  // a path without a final component.
  bool Open(const char* windowsPath, const char* path);

  // The long path of the final component.
  const std::wstring& Path() const { return fullPath; }
  // The final component.
  const std::wstring& Name() const { return name; }
  // Where the folder holding it lies.
  const EntryIdentity& Folder() const { return folder; }

 private:
  std::vector<Handle> pinned;
  std::wstring fullPath;
  std::wstring name;
  EntryIdentity folder;
};

}  // namespace Korvane::OS::Win32
