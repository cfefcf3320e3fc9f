// The zip writer on zlib. An archive is written front to back through its
// descriptor: each entry's local header goes out first with zero sizes and
// is patched when the entry closes (the file is seekable); the central
// directory is collected in memory and written by zipClose.
#include "korvane/zip_writer.h"

#include <io.h>
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/win32/win32_support.h"
#include "korvane/file.h"
#include "korvane/log.h"
#include "korvane/zip.h"

namespace {

// Builds a zip archive behind minizip's functions, which check the opaque zipFile for null and
// pass the call to an Archive. One entry is open at a time: opening it writes its header, writing
// passes data on as it is or through the one shared deflate stream, and closing drains that stream
// and fills in the header. The running offset serves as the size limit, as the source of recorded
// positions and as the place to return to after a patch. Entries kept in memory become the
// directory, so an archive is complete only after zipClose, which also frees it.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;     // deflate, folders
// Counted from the start of the local header: signature 4, version 2, flags 2, method 2, time and
// date 4, together 14. The three fields from there on take 12 bytes.
constexpr uint32_t kLocalSizesOffset = 14;  // CRC, compressed and plain size
// Offsets and sizes are stored in 32-bit fields, and no zip64 records are written, so larger
// values have to be refused.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr size_t kDeflateChunk = 16384;

// Low byte first, as zip requires; bits above the lowest 16 are dropped, so callers check lengths
// and counts beforehand.
void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// The MS-DOS date (high word) and time (low word) of an entry.
uint32_t DosDateTime(const zip_fileinfo* info) {
  if (info == nullptr) return 0;
  // A ready-made DOS value wins over the broken-down date.
  if (info->dosDate != 0) return static_cast<uint32_t>(info->dosDate);
  const tm_zip& date = info->tmz_date;
  // Accepts a full year, years since 1900 or years since 1980: 2024, 124 and 44 all become 44.
  uint32_t year = date.tm_year;
  if (year >= 1980)
    year -= 1980;
  else if (year >= 80)
    year -= 80;
  // tm_mon counts from 0, DOS months from 1. For 15 March 2024 this gives 15 + 32 * 3 + 512 * 44 =
  // 22639.
  const uint32_t day = date.tm_mday + 32 * (date.tm_mon + 1) + 512 * year;
  // DOS time has two-second steps: 13:45:30 gives 15 + 32 * 45 + 2048 * 13 = 28079. With the time
  // in the low word, Put32 writes it ahead of the date, the order both headers need.
  return day << 16 | (date.tm_sec / 2 + 32 * date.tm_min + 2048 * date.tm_hour);
}

// What the directory needs to know about an entry after its data has gone out. The local extra
// field is absent because it appears only in the local header.
struct Entry {
  std::string name;
  std::vector<uint8_t> extraGlobal;
  std::string comment;
  uint32_t dosDateTime = 0;
  uint16_t method = 0;
  uint32_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t plainSize = 0;
  uint64_t localHeaderOffset = 0;
};

// Owns the descriptor and, while deflating is set, zlib's state in stream. Copying is disabled
// because two copies would release both twice.
class Archive {
 public:
  explicit Archive(int file) : descriptor(file) {}
  ~Archive() {
    if (deflating) deflateEnd(&stream);
    // Still open only if Close did not get as far as taking the descriptor, for example when
    // memory ran out on the way.
    if (descriptor >= 0) _close(descriptor);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  int OpenEntry(const char* name, const zip_fileinfo* info, const void* extraLocal,
                uInt extraLocalSize, const void* extraGlobal, uInt extraGlobalSize,
                const char* comment, int method, int level, bool raw, int windowBits,
                int memoryLevel, int strategy) {
    // Opening an entry closes the previous one first, even if the new arguments are then rejected.
    // This must come before the offset is recorded, so that data drained from the old entry lies
    // ahead of the new header.
    if (entryOpen && CloseEntry() != ZIP_OK) return ZIP_ERRNO;
    if (name == nullptr || (method != 0 && method != Z_DEFLATED) ||
        (extraLocal == nullptr && extraLocalSize != 0) ||
        (extraGlobal == nullptr && extraGlobalSize != 0) || entries.size() >= kMaxEntries) {
      return ZIP_PARAMERROR;
    }
    Entry entry;
    entry.name = name;
    // The headers hold these lengths in 16 bits; a longer value would be cut and readers would
    // lose their place in the file.
    if (entry.name.size() > 0xFFFF || extraLocalSize > 0xFFFF || extraGlobalSize > 0xFFFF) {
      return ZIP_PARAMERROR;
    }
    if (extraGlobalSize != 0) {
      const auto* bytes = static_cast<const uint8_t*>(extraGlobal);
      entry.extraGlobal.assign(bytes, bytes + extraGlobalSize);
    }
    if (comment != nullptr) entry.comment = comment;
    if (entry.comment.size() > 0xFFFF) return ZIP_PARAMERROR;
    entry.dosDateTime = DosDateTime(info);
    entry.method = static_cast<uint16_t>(method);
    if (info != nullptr) {
      entry.internalAttributes = static_cast<uint32_t>(info->internal_fa);
      entry.externalAttributes = static_cast<uint32_t>(info->external_fa);
    }
    entry.crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
    // Taken before Append moves the offset past the header; both the later patch and the directory
    // refer to this position.
    entry.localHeaderOffset = offset;

    std::vector<uint8_t> header;
    Put32(header, kLocalHeaderSignature);
    Put16(header, kVersionNeeded);
    Put16(header, 0);  // flags: sizes are in this header
    Put16(header, entry.method);
    Put32(header, entry.dosDateTime);
    Put32(header, 0);  // CRC, compressed and plain size: patched on close
    Put32(header, 0);
    Put32(header, 0);
    Put16(header, static_cast<uint32_t>(entry.name.size()));
    Put16(header, extraLocalSize);
    PutBytes(header, entry.name.data(), entry.name.size());
    if (extraLocalSize != 0) PutBytes(header, extraLocal, extraLocalSize);
    if (!Append(header.data(), header.size())) return ZIP_ERRNO;

    rawEntry = raw;
    // A raw entry keeps its method in the headers but gets no compressor, because its caller
    // supplies data that is already compressed.
    if (method == Z_DEFLATED && !raw) {
      // Null allocator fields make zlib use its default allocator, and nothing is left over from
      // an earlier entry.
      std::memset(&stream, 0, sizeof stream);
      // Raw deflate: the archive's headers replace zlib's own.
      if (windowBits >= 0 ||
          deflateInit2(&stream, level, Z_DEFLATED, windowBits, memoryLevel, strategy) != Z_OK) {
        return ZIP_INTERNALERROR;
      }
      deflating = true;
    }
    // Added last, so a refused entry never reaches the directory and entries.back() is the open
    // one while entryOpen is set.
    entries.push_back(std::move(entry));
    entryOpen = true;
    return ZIP_OK;
  }

  int WriteEntry(const void* data, unsigned size) {
    if (!entryOpen || (data == nullptr && size != 0)) return ZIP_PARAMERROR;
    Entry& entry = entries.back();
    // Only the compressed size can be counted here; the CRC and plain size describe the unpacked
    // data and arrive through CloseRawEntry.
    if (rawEntry) {
      if (!Append(data, size)) return ZIP_ERRNO;
      entry.compressedSize += size;
      return ZIP_OK;
    }
    entry.crc = static_cast<uint32_t>(crc32(entry.crc, static_cast<const Bytef*>(data), size));
    entry.plainSize += size;
    if (!deflating) {
      if (!Append(data, size)) return ZIP_ERRNO;
      entry.compressedSize += size;
      return ZIP_OK;
    }
    // zlib only reads the input; the cast is needed because next_in is not const here. Deflate
    // uses up all the input before it reports success, so no pointer to the caller's buffer is
    // needed afterwards.
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = size;
    return Deflate(Z_NO_FLUSH);
  }

  // A raw entry's plain size and CRC, given by its writer.
  int CloseRawEntry(uint64_t plainSize, uint32_t crc) {
    if (!entryOpen || !rawEntry) return ZIP_PARAMERROR;
    // Set before CloseEntry, which copies both values into the local header.
    entries.back().plainSize = plainSize;
    entries.back().crc = crc;
    return CloseEntry();
  }

  int CloseEntry() {
    if (!entryOpen) return ZIP_PARAMERROR;
    // Cleared before anything can fail, so a failed close is not tried again by Close or by the
    // next OpenEntry.
    entryOpen = false;
    if (deflating) {
      stream.next_in = nullptr;
      stream.avail_in = 0;
      const int finished = Deflate(Z_FINISH);
      // Released whether or not draining worked; clearing the flag keeps the destructor from
      // releasing it a second time.
      deflateEnd(&stream);
      deflating = false;
      if (finished != ZIP_OK) return finished;
    }
    const Entry& entry = entries.back();
    // Append already limits the compressed size, but well-compressed data can have a plain size
    // beyond 32 bits while its output still fits.
    if (entry.compressedSize > kMaxOffset || entry.plainSize > kMaxOffset) return ZIP_PARAMERROR;
    std::vector<uint8_t> sizes;
    Put32(sizes, entry.crc);
    Put32(sizes, static_cast<uint32_t>(entry.compressedSize));
    Put32(sizes, static_cast<uint32_t>(entry.plainSize));
    if (!WriteAt(entry.localHeaderOffset + kLocalSizesOffset, sizes.data(), sizes.size())) {
      return ZIP_ERRNO;
    }
    return ZIP_OK;
  }

  int Close(const char* comment) {
    int result = entryOpen ? CloseEntry() : ZIP_OK;
    const std::string globalComment = comment == nullptr ? "" : comment;
    if (result == ZIP_OK && globalComment.size() > 0xFFFF) result = ZIP_PARAMERROR;
    if (result == ZIP_OK) result = WriteCentralDirectory(globalComment);
    // The member is cleared before closing, so the destructor does not close the same number
    // again.
    const int closing = descriptor;
    descriptor = -1;
    // The descriptor is closed even after a failure, and an earlier error takes precedence over
    // one from closing.
    if (_close(closing) != 0 && result == ZIP_OK) result = ZIP_ERRNO;
    return result;
  }

 private:
  int WriteCentralDirectory(const std::string& comment) {
    // The directory starts where the last entry's data ends; read it before Append advances the
    // offset.
    const uint64_t directoryOffset = offset;
    std::vector<uint8_t> directory;
    for (const Entry& entry : entries) {
      Put32(directory, kCentralHeaderSignature);
      Put16(directory, kVersionNeeded);  // made by: MS-DOS attributes
      Put16(directory, kVersionNeeded);
      Put16(directory, 0);
      Put16(directory, entry.method);
      Put32(directory, entry.dosDateTime);
      Put32(directory, entry.crc);
      Put32(directory, static_cast<uint32_t>(entry.compressedSize));
      Put32(directory, static_cast<uint32_t>(entry.plainSize));
      Put16(directory, static_cast<uint32_t>(entry.name.size()));
      Put16(directory, static_cast<uint32_t>(entry.extraGlobal.size()));
      Put16(directory, static_cast<uint32_t>(entry.comment.size()));
      Put16(directory, 0);  // disk
      Put16(directory, entry.internalAttributes);
      Put32(directory, entry.externalAttributes);
      Put32(directory, static_cast<uint32_t>(entry.localHeaderOffset));
      PutBytes(directory, entry.name.data(), entry.name.size());
      PutBytes(directory, entry.extraGlobal.data(), entry.extraGlobal.size());
      PutBytes(directory, entry.comment.data(), entry.comment.size());
    }
    // Measured before the end record joins the same buffer, since the recorded size covers only
    // the entry headers. An archive without entries has size 0 here and consists of the 22-byte
    // end record plus its comment.
    const uint64_t directorySize = directory.size();
    if (directoryOffset + directorySize > kMaxOffset) return ZIP_PARAMERROR;
    Put32(directory, kEndSignature);
    Put16(directory, 0);  // this disk
    Put16(directory, 0);  // disk of the directory
    Put16(directory, static_cast<uint32_t>(entries.size()));
    Put16(directory, static_cast<uint32_t>(entries.size()));
    Put32(directory, static_cast<uint32_t>(directorySize));
    Put32(directory, static_cast<uint32_t>(directoryOffset));
    Put16(directory, static_cast<uint32_t>(comment.size()));
    PutBytes(directory, comment.data(), comment.size());
    return Append(directory.data(), directory.size()) ? ZIP_OK : ZIP_ERRNO;
  }

  // Deflates the pending input; Z_FINISH also drains the compressor.
  int Deflate(int flush) {
    Entry& entry = entries.back();
    unsigned char chunk[kDeflateChunk];
    for (;;) {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      const int result = deflate(&stream, flush);
      // Z_BUF_ERROR is not a failure: it only means that no progress was possible, as when the
      // previous round exactly filled the chunk and nothing remains.
      if (result == Z_STREAM_ERROR) return ZIP_INTERNALERROR;
      const size_t produced = sizeof chunk - stream.avail_out;
      if (produced != 0 && !Append(chunk, produced)) return ZIP_ERRNO;
      entry.compressedSize += produced;
      // Without a flush, spare room in the chunk shows that zlib has no more output ready. When
      // finishing, only Z_STREAM_END will do: 40000 remaining bytes come out as 16384, 16384 and
      // 7232.
      if (flush == Z_FINISH ? result == Z_STREAM_END
                            : stream.avail_in == 0 && stream.avail_out != 0) {
        return ZIP_OK;
      }
    }
  }

  bool Append(const void* data, size_t size) {
    if (offset + size > kMaxOffset) return false;
    if (!Transfer(data, size)) return false;
    // Advances only after the whole block is written. The count starts at 0 and is used as an
    // absolute file position, so the descriptor must be handed over at the start of its file.
    offset += size;
    return true;
  }

  // Writes at an earlier offset and comes back to the end.
  bool WriteAt(uint64_t earlier, const void* data, size_t size) {
    // Uses Transfer rather than Append because overwriting does not lengthen the archive and must
    // leave offset alone.
    return Seek(earlier) && Transfer(data, size) && Seek(offset);
  }

  bool Seek(uint64_t where) {
    LARGE_INTEGER target{};
    target.QuadPart = static_cast<LONGLONG>(where);
    if (SetFilePointerEx(Handle(), target, nullptr, FILE_BEGIN)) return true;
    KLOG_WARNING("zip archive cannot be positioned", static_cast<uint32_t>(GetLastError()));
    return false;
  }

  bool Transfer(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
      DWORD put = 0;
      // WriteFile takes a 32-bit count, so large blocks go out in pieces of at most 1 GiB.
      const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      // A write may accept fewer bytes than asked, and the loop continues after them; treating
      // zero as failure prevents an endless loop.
      if (!WriteFile(Handle(), bytes, chunk, &put, nullptr) || put == 0) {
        KLOG_WARNING("zip archive cannot be written", static_cast<uint32_t>(GetLastError()));
        return false;
      }
      bytes += put;
      size -= put;
    }
    return true;
  }

  // The handle still belongs to the descriptor and must not be closed separately. Writing through
  // it bypasses the C runtime, so no line-end translation can alter the data.
  HANDLE Handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

  int descriptor;
  uint64_t offset = 0;
  std::vector<Entry> entries;
  bool entryOpen = false;
  bool deflating = false;
  bool rawEntry = false;
  z_stream stream{};
};

Archive* AsArchive(zipFile file) {
  return static_cast<Archive*>(file);
}

// An archive's operation, with running out of memory (its entry list and
// buffers grow on the module's heap) answered as an internal error.
template <typename Operation>
int WithoutThrowing(Operation&& operation) {
  return Korvane::OS::Win32::UnlessOutOfMemory(ZIP_INTERNALERROR,
                                               [&]() -> int { return operation(); });
}

}  // namespace

namespace Korvane::Zip {

// Takes over the descriptor in every case: on failure it is closed here, so the caller must not
// close it again.
zipFile OpenOnDescriptor(int fd) {
  if (fd < 0 || _get_osfhandle(fd) == -1) {
    KLOG_WARNING("zip descriptor refused", fd);
    if (fd >= 0) _close(fd);
    return nullptr;
  }
  auto* archive = new (std::nothrow) Archive(fd);
  if (archive == nullptr) {
    KLOG_ERROR("zip archive allocation failed");
    _close(fd);
  }
  return archive;
}

}  // namespace Korvane::Zip

zipFile zipOpen(const char* pathname, int append) {
  // Only creating a new archive is supported; the other append modes are refused before the file
  // is touched.
  if (pathname == nullptr || append != APPEND_STATUS_CREATE) return nullptr;
  Korvane::OS::File file;
  if (!file.Create(pathname, true)) return nullptr;
  return Korvane::Zip::OpenOnDescriptor(file.ReleaseHandle());
}

int zipOpenNewFileInZip(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                        const void* extrafield_local, uInt size_extrafield_local,
                        const void* extrafield_global, uInt size_extrafield_global,
                        const char* comment, int method, int level) {
  if (file == nullptr) return ZIP_PARAMERROR;
  return WithoutThrowing([&] {
    // Data comes in plain, and the negative window size asks zlib for a stream without its own
    // header, as OpenEntry demands for deflate.
    return AsArchive(file)->OpenEntry(filename, zipfi, extrafield_local, size_extrafield_local,
                                      extrafield_global, size_extrafield_global, comment, method,
                                      level, false, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  });
}

int zipOpenNewFileInZip3(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                         const void* extrafield_local, uInt size_extrafield_local,
                         const void* extrafield_global, uInt size_extrafield_global,
                         const char* comment, int method, int level, int raw, int windowBits,
                         int memLevel, int strategy, const char* password, uLong crcForCrypting) {
  // Encryption is not supported, so any password, even an empty one, is refused rather than
  // ignored.
  if (file == nullptr || password != nullptr) return ZIP_PARAMERROR;
  (void)crcForCrypting;
  return WithoutThrowing([&] {
    return AsArchive(file)->OpenEntry(filename, zipfi, extrafield_local, size_extrafield_local,
                                      extrafield_global, size_extrafield_global, comment, method,
                                      level, raw != 0, windowBits, memLevel, strategy);
  });
}

int zipWriteInFileInZip(zipFile file, const void* buf, unsigned len) {
  if (file == nullptr) return ZIP_PARAMERROR;
  return WithoutThrowing([&] { return AsArchive(file)->WriteEntry(buf, len); });
}

int zipCloseFileInZip(zipFile file) {
  if (file == nullptr) return ZIP_PARAMERROR;
  return WithoutThrowing([&] { return AsArchive(file)->CloseEntry(); });
}

int zipCloseFileInZipRaw(zipFile file, uLong uncompressed_size, uLong crc32) {
  if (file == nullptr) return ZIP_PARAMERROR;
  return WithoutThrowing([&] {
    // Fails with ZIP_PARAMERROR for an entry not opened as raw, and leaves that entry open.
    return AsArchive(file)->CloseRawEntry(uncompressed_size, static_cast<uint32_t>(crc32));
  });
}

int zipClose(zipFile file, const char* global_comment) {
  if (file == nullptr) return ZIP_PARAMERROR;
  Archive* archive = AsArchive(file);
  const int result = WithoutThrowing([&] { return archive->Close(global_comment); });
  // Runs whatever the result, so the zipFile is invalid after this call even when an error is
  // returned.
  delete archive;
  return result;
}
