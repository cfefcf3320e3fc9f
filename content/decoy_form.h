// DecoyForm: what the decoy creator writes for each extension, so that a
// file at a decoy's name can be told to be a decoy by its bytes alone (after
// a restart, when no identity recorded at creation is left).
//
// The forms: for ".pdf" the text of `PdfDocument` (its fixed opening up to
// the first font's name, a cross-reference table that the trailer's
// "startxref" points at, "%%EOF"); for ".docx" a ZIP archive whose central
// directory lists exactly the package parts of `DocxDocument`, in order,
// and nothing after it; for every other extension the filler: 4096 random
// letters and digits, then zero bytes up to 100000 to 132767 bytes. A file
// cut short while it was written (a host killed while planting) is of the
// form too: empty, a PDF or a package that does not end yet as one, or
// the filler's text without its zeros.
// Anything else (another program's document, a user's text, an encrypted
// copy) is not.
//
// `Read` applies the check to a file on disk: it opens the path as the
// framework's path-taking calls do (Korvane::OS::File: walked from the root,
// with the identity of whoever controls the folder, no final link
// followed), reads at most kMaxDecoyBytes and answers the identity of the
// very file read, so that a caller can delete exactly that file
// (Korvane::OS::FileSystem::DeleteFileIfIdentical) and nothing put there
// since; its other form reads a name in a folder opened once, for the
// deletion in that folder (Korvane::OS::Folder::DeleteFileIfIdentical).
//
// Thread safety: no state; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane/file_identity.h"
#include "korvane/folder.h"
#include "korvane/string.h"

namespace QMT::Module::DecoyForm {

enum class Kind { kPdf, kDocx, kFiller };

// ".pdf" and ".docx" in any letter case select the documents; every other
// extension, the empty one included, the filler.
Kind KindOfExtension(const Korvane::Utils::String& extension);
// The kind of a decoy path by the extension it ends with.
Kind KindOfPath(const Korvane::Utils::String& path);

inline constexpr uint32_t kFillerTextLength = 4096;
inline constexpr uint64_t kFillerBaseSize = 100000;
// The filler's size is kFillerBaseSize plus a 15-bit draw.
inline constexpr uint32_t kFillerDrawMask = 0x7FFF;
inline constexpr uint64_t kFillerMaxSize = kFillerBaseSize + kFillerDrawMask;
// No decoy of any kind is longer; a longer file is no decoy.
inline constexpr uint64_t kMaxDecoyBytes = kFillerMaxSize;

// True when the `length` bytes at `bytes` (a whole file) are of the form
// the decoy creator writes for `kind`, or a beginning of it.
bool Matches(Kind kind, const uint8_t* bytes, size_t length);

// What `Read` found at a path.
enum class Reading {
  kDecoy,    // a regular file of the form for the path's extension
  kOther,    // anything else: another file, a link the walk refuses, a folder
  kMissing,  // nothing at the path (or a folder on the way is missing)
};

// Reads the file at `path` (Windows form unless `native`) and tells whether
// it is of the decoy form for the path's extension; for kDecoy, `identity`
// is that of the file read.
Reading Read(const Korvane::Utils::String& path, bool native, Korvane::OS::FileIdentity& identity);
// The same for the file `name` of the open `folder`, read with the folder's
// identity and never through a link (Korvane::OS::Folder::OpenFileRead);
// `path` is the decoy's registry path, whose extension selects the form.
Reading Read(const Korvane::OS::Folder& folder, const char* name,
             const Korvane::Utils::String& path, Korvane::OS::FileIdentity& identity);

}  // namespace QMT::Module::DecoyForm
