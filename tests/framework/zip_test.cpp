#include "korvane/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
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
#endif

// A new file opened for reading and writing, as a descriptor; the file may
// be renamed while it is open (on Windows that needs the sharing mode a C
// runtime open does not give). -1 when it cannot be created.
int CreateExclusively(const fs::path& path) {
#if defined(_WIN32)
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
#else
  return open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
#endif
}

// False for a descriptor that names nothing (EBADF).
bool IsOpenDescriptor(int fd) {
#if defined(_WIN32)
  return _get_osfhandle(fd) != -1;
#else
  errno = 0;
  return !(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
#endif
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Little(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i - 1]);
  return value;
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
  const int fd = CreateExclusively(created);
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

  EXPECT_FALSE(IsOpenDescriptor(fd)) << "zipClose closes the descriptor";
  EXPECT_FALSE(fs::exists(created)) << "the file was never re-created by name";
  ASSERT_TRUE(fs::exists(renamed));

  // The archive's frame, read here on every platform: a local header first,
  // and an end record closing a central directory of both entries that
  // starts where the entries end.
  const std::string bytes = ReadWhole(renamed);
  ASSERT_GT(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  const size_t end = bytes.size() - 22;
  ASSERT_EQ(bytes.substr(end, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(Little(bytes, end + 10, 2), 2u);
  const uint32_t directorySize = Little(bytes, end + 12, 4);
  const uint32_t directoryOffset = Little(bytes, end + 16, 4);
  EXPECT_EQ(directoryOffset + directorySize, end);
  ASSERT_LT(directoryOffset, end);
  EXPECT_EQ(bytes.substr(directoryOffset, 4), std::string("PK\x01\x02", 4));

  // The readers are Linux programs; scripts/test-windows.sh checks a
  // package of the Windows build with them.
#if !defined(_WIN32)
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
#endif
}

TEST_F(ZipOnDescriptor, RefusesABadDescriptor) {
  EXPECT_EQ(Korvane::Zip::OpenOnDescriptor(-1), nullptr);
}

}  // namespace
