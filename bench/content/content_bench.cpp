// How long one decoy document takes to make, compared with a plain write of
// the same number of bytes to the same place, measured in the same run:
//   - the decoy PDF built in memory, and built and written to a new file;
//   - the decoy DOCX package written to a new file;
//   - as baselines, a new file of each document's size written in one call.
// Files go to the system's temporary folder and, where present, to the
// memory-backed /dev/shm. Every iteration creates its file exclusively and
// removes it again, in the measured operation and in the baseline alike.
// After the runs the ratio of each measurement to its baseline is printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "content/decoy_documents.h"
#include "korvane/file.h"
#include "qmt/platform.h"

namespace {

using Korvane::Utils::String;

String BuildDecoyPdf() {
  QMT::Module::PdfDocument pdf;
  QMT::Module::DecoyDocuments::FillPdf(pdf);
  return pdf.Build();
}

void WriteDecoyDocx(const char* windowsPath) {
  QMT::Module::DocxDocument docx;
  docx.SetPath(String(windowsPath));
  QMT::Module::DecoyDocuments::FillDocx(docx);
  docx.Write();
}

// A folder that drive C: maps to while its benchmarks run.
struct Place {
  std::string label;
  std::filesystem::path folder;
};

constexpr const char* kDocumentPath = "C:\\bench-document";
constexpr const char* kPlainPath = "C:\\bench-plain";

void RemoveInPlace(const Place& place, const char* name) {
  unlink((place.folder / name).c_str());
}

bool WriteNewFile(const char* windowsPath, const char* bytes, uint64_t count) {
  Korvane::OS::File file;
  return file.CreateNew(windowsPath) && file.Write(bytes, count, nullptr) && file.Close();
}

void PlainWrite(benchmark::State& state, Place place, size_t bytes) {
  Korvane::Platform::SetDriveRoot('C', place.folder.c_str());
  const std::vector<char> data(bytes, 'x');
  for (auto _ : state) {
    if (!WriteNewFile(kPlainPath, data.data(), data.size())) state.SkipWithError("write failed");
    RemoveInPlace(place, "bench-plain");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void PdfInMemory(benchmark::State& state) {
  for (auto _ : state) {
    String pdf = BuildDecoyPdf();
    benchmark::DoNotOptimize(pdf.GetText());
  }
}

void PdfToFile(benchmark::State& state, Place place) {
  Korvane::Platform::SetDriveRoot('C', place.folder.c_str());
  for (auto _ : state) {
    const String pdf = BuildDecoyPdf();
    if (!WriteNewFile(kDocumentPath, pdf.GetText(), pdf.Len())) state.SkipWithError("write failed");
    RemoveInPlace(place, "bench-document");
  }
}

void DocxToFile(benchmark::State& state, Place place) {
  Korvane::Platform::SetDriveRoot('C', place.folder.c_str());
  for (auto _ : state) {
    WriteDecoyDocx(kDocumentPath);
    RemoveInPlace(place, "bench-document");
  }
}

// Keeps the console output and remembers each run's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& measured, const std::string& baseline) const {
    const auto m = times.find(measured);
    const auto b = times.find(baseline);
    if (m == times.end() || b == times.end() || b->second <= 0) return;
    std::printf("%-44s / %-36s = %6.2f\n", measured.c_str(), baseline.c_str(),
                m->second / b->second);
  }

 private:
  std::map<std::string, double> times;
};

size_t DecoyDocxSize(const Place& place) {
  Korvane::Platform::SetDriveRoot('C', place.folder.c_str());
  WriteDecoyDocx(kDocumentPath);
  std::error_code error;
  const size_t size = std::filesystem::file_size(place.folder / "bench-document", error);
  RemoveInPlace(place, "bench-document");
  return error ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<Place> places = {{"tmp", std::filesystem::temp_directory_path()}};
  if (std::filesystem::is_directory("/dev/shm")) places.push_back({"shm", "/dev/shm"});

  const size_t pdfBytes = BuildDecoyPdf().Len();
  std::vector<std::pair<std::string, std::string>> ratios;

  benchmark::RegisterBenchmark("pdf/in_memory", PdfInMemory);
  for (const Place& place : places) {
    const size_t docxBytes = DecoyDocxSize(place);
    const std::string pdfPlain = "plain_write/" + std::to_string(pdfBytes) + "B/" + place.label;
    const std::string docxPlain = "plain_write/" + std::to_string(docxBytes) + "B/" + place.label;
    const std::string pdfFile = "pdf/to_file/" + place.label;
    const std::string docxFile = "docx/to_file/" + place.label;
    benchmark::RegisterBenchmark(pdfPlain.c_str(), PlainWrite, place, pdfBytes);
    benchmark::RegisterBenchmark(pdfFile.c_str(), PdfToFile, place);
    benchmark::RegisterBenchmark(docxPlain.c_str(), PlainWrite, place, docxBytes);
    benchmark::RegisterBenchmark(docxFile.c_str(), DocxToFile, place);
    ratios.push_back({"pdf/in_memory", pdfPlain});
    ratios.push_back({pdfFile, pdfPlain});
    ratios.push_back({docxFile, docxPlain});
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Korvane::Platform::SetDriveRoot('C', nullptr);
  std::printf("\nTime per document relative to a plain write of the same bytes:\n");
  for (const auto& [measured, baseline] : ratios) reporter.PrintRatio(measured, baseline);
  benchmark::Shutdown();
  return 0;
}
