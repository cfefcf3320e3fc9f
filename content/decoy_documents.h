// The documents the decoy creator writes: the writers of pdf_document.h and
// docx_document.h filled with random texts and the fixed values every decoy
// carries, and the filler of every other extension. The decoy creator, the sample tool and the
// benchmarks all fill their documents here, so they write the same files.
//
// Random texts come from String::Grow + FillRandom, the thread's own
// generator of random texts; the writers' other draws come from the C
// runtime's generator. Thread safety: as the writers (one document
// per thread).
#pragma once

#include "content/docx_document.h"
#include "content/pdf_document.h"
#include "korvane/file.h"
#include "korvane/string.h"

namespace QMT::Module::DecoyDocuments {

// Two pages: 50 random characters, then 20.
void FillPdf(PdfDocument& pdf);

// The fixed values of a decoy package (timestamps, revision, counts, empty
// subject, keywords and description) with the given texts; `creator` is also
// the last modifier.
void SetDocxValues(DocxDocument& docx, const Korvane::Utils::String& title,
                   const Korvane::Utils::String& creator, const Korvane::Utils::String& paragraph);

// The package values with random texts as the decoy creator draws them: a
// 10-character title, a creator of the same length, a 123-character
// paragraph. The path is set separately.
void FillDocx(DocxDocument& docx);

// Writes the filler that every other extension gets into `file`, from its
// start: the random text, then zeros up to a drawn size (see
// "content/decoy_form.h"). True when all of it was written.
bool WriteFiller(Korvane::OS::File& file);

}  // namespace QMT::Module::DecoyDocuments
