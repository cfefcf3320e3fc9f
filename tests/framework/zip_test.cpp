#include "korvane/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command; answers its exit status and what it printed.
int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 512> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& tool) {
  std::string ignored;
  return RunCommand("command -v " + tool, ignored) == 0;
}

class ZipOnDescriptor : public ::testing::Test {
 protected:
  static void AddEntry(zipFile archive, const char* name, const std::string& content, int method) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(archive, name, &info, nullptr, 0, nullptr, 0, nullptr, method,
                                  method == 0 ? 0 : Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(archive, content.data(), static_cast<unsigned>(content.size())),
              ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(archive), ZIP_OK);
  }

  const TestSupport::TempFolder scratch{"fwutil-zip"};
  const fs::path& folder = scratch.Path();
};

TEST_F(ZipOnDescriptor, WritesAnArchiveThatReadersAccept) {
  const fs::path created = folder / "created.docx";
  const fs::path renamed = folder / "renamed.docx";
  const int fd = open(created.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // Once the descriptor is open the name no longer matters: the archive
  // must land in the opened file, wherever it is now.
  fs::rename(created, renamed);

  zipFile archive = Korvane::Zip::OpenOnDescriptor(fd);
  ASSERT_NE(archive, nullptr);
  const std::string text(5000, 'w');
  AddEntry(archive, "word/document.xml", "<w:document>" + text + "</w:document>", Z_DEFLATED);
  AddEntry(archive, "mimetype", "stored entry", 0);
  ASSERT_EQ(zipClose(archive, nullptr), ZIP_OK);

  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "zipClose closes the descriptor";
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(fs::exists(created)) << "the file was never re-created by name";
  ASSERT_TRUE(fs::exists(renamed));
  EXPECT_GT(fs::file_size(renamed), 0u);

  std::string output;
  if (!HaveTool("unzip") || !HaveTool("python3")) GTEST_SKIP() << "unzip or python3 missing";
  EXPECT_EQ(RunCommand("unzip -t " + renamed.string(), output), 0) << output;
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;

  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "names = z.namelist()\n"
      "doc = z.read('word/document.xml').decode()\n"
      "print(names, len(doc), doc[:12], z.read('mimetype').decode(),\n"
      "      z.getinfo('word/document.xml').compress_type, z.getinfo('mimetype').compress_type)\n";
  const fs::path scriptPath = folder / "check.py";
  FILE* out = fopen(scriptPath.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs(script.c_str(), out);
  fclose(out);
  ASSERT_EQ(RunCommand("python3 " + scriptPath.string() + " " + renamed.string(), output), 0)
      << output;
  EXPECT_EQ(output, "['word/document.xml', 'mimetype'] 5025 <w:document> stored entry 8 0\n");
}

TEST_F(ZipOnDescriptor, RefusesABadDescriptor) {
  EXPECT_EQ(Korvane::Zip::OpenOnDescriptor(-1), nullptr);
}

}  // namespace
