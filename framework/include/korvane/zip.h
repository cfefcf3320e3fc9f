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

#if defined(_WIN32)
// No minizip for this platform: the framework's own writer on zlib.
#include "korvane/zip_writer.h"
#else
#include <minizip/zip.h>
#endif

namespace Korvane::Zip {

// A zip writer over `fd`: open for writing, seekable, positioned at the start
// of an empty file. Null (logged, `fd` closed) on failure.
zipFile OpenOnDescriptor(int fd);

}  // namespace Korvane::Zip
