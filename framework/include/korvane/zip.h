// Writing ZIP archives: minizip's own writer interface (`zipOpen`,
// `zipOpenNewFileInZip`, `zipWriteInFileInZip`, `zipCloseFileInZip`,
// `zipClose`, each 0 / ZIP_OK on success), plus an opener that writes the
// archive through a file descriptor the caller already holds.
//
// `OpenOnDescriptor` exists so that an archive can go into a file that was
// just created exclusively: the file is never opened again by name, so no
// link planted at the path in between can redirect the archive.
//
// Ownership: the descriptor passes to `OpenOnDescriptor` in every case. It
// is closed by `zipClose` (or at once when opening fails).
// Thread safety: one thread at a time per archive.
#pragma once

#include <minizip/zip.h>

namespace Korvane::Zip {

// A zip writer over `fd`: open for writing, seekable, positioned at the start
// of an empty file. Null (logged, `fd` closed) on failure.
zipFile OpenOnDescriptor(int fd);

}  // namespace Korvane::Zip
