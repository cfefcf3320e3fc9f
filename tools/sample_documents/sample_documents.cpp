// sample_documents OUTPUT_FOLDER
//
// Writes "sample.pdf" and "sample.docx" into OUTPUT_FOLDER (a native path),
// with the contents a decoy of each type gets: a PDF with pages of 50 and 20
// random characters, and a DOCX package with random title, creator and
// paragraph and the decoys' fixed properties. Existing files are never
// overwritten. Diagnostics of the writers are printed to standard error.
#include <cstdio>
#include <filesystem>
#include <string>

#include "content/decoy_documents.h"
#include "korvane/file.h"
#include "korvane/log_catalog.h"
#include "qmt/log.h"
#include "qmt/platform.h"

namespace {

using Korvane::Utils::String;

bool diagnosticsWritten = false;

void PrintDiagnostic(const Korvane::Log::Record* record) {
  diagnosticsWritten = true;
  std::fprintf(stderr, "%s\n", Korvane::Log::RenderRecord(*record).c_str());
}

bool WriteSamplePdf(const std::filesystem::path& file) {
  QMT::Module::PdfDocument pdf;
  QMT::Module::DecoyDocuments::FillPdf(pdf);
  const String bytes = pdf.Build();
  Korvane::OS::File out;
  return !bytes.IsNull() && out.CreateNew(file.string().c_str(), true) &&
         out.Write(bytes.GetText(), bytes.Len(), nullptr) && out.Close();
}

// The package writer takes Windows-form paths. On Windows the output
// folder's path is one; elsewhere drive C: is mapped onto the output folder
// for the duration of the write.
void WriteSampleDocx(const std::filesystem::path& folder) {
  QMT::Module::DocxDocument docx;
#if defined(_WIN32)
  docx.SetPath(String((folder / "sample.docx").string().c_str()));
#else
  Korvane::Platform::SetDriveRoot('C', folder.c_str());
  docx.SetPath(String("C:\\sample.docx"));
#endif
  QMT::Module::DecoyDocuments::FillDocx(docx);
  docx.Write();
#if !defined(_WIN32)
  Korvane::Platform::SetDriveRoot('C', nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(argv[1], error);
  if (error || !std::filesystem::is_directory(folder)) {
    std::fprintf(stderr, "%s: not a folder\n", argv[1]);
    return 2;
  }
  Korvane::Log::fnLogCallback.store(PrintDiagnostic);

  const bool pdfWritten = WriteSamplePdf(folder / "sample.pdf");
  WriteSampleDocx(folder);
  const bool docxWritten = !diagnosticsWritten && std::filesystem::exists(folder / "sample.docx");

  Korvane::Log::fnLogCallback.store(nullptr);
  if (pdfWritten) std::printf("%s\n", (folder / "sample.pdf").string().c_str());
  if (docxWritten) std::printf("%s\n", (folder / "sample.docx").string().c_str());
  return pdfWritten && docxWritten ? 0 : 1;
}
