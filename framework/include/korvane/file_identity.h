// Korvane::OS::FileIdentity: what tells one file apart from every other on
// the machine while it exists, plus its size.
//
// `volume` and `index` name the file itself, not its path: on POSIX the
// device and inode numbers, on Windows the volume serial number and the file
// index. A file renamed over the path, or one written to a new file and
// renamed into place (as editors save), has another index; a file written in
// place keeps its index but usually changes its size. Plain values, freely
// copied; an index may be reused once its file is gone, so an identity is
// only meaningful while the file it was taken from may still exist.
#pragma once

#include <cstdint>

namespace Korvane::OS {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;

  bool operator==(const FileIdentity&) const = default;
  // The same file, whatever its size now.
  bool SameFile(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

}  // namespace Korvane::OS
