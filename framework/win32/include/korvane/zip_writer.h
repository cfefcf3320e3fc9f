// The zip writer interface on platforms without a packaged minizip: the same
// functions, types and answers as minizip's writer (`zipOpen`,
// `zipOpenNewFileInZip`, `zipOpenNewFileInZip3`, `zipWriteInFileInZip`, `zipCloseFileInZip`,
// `zipCloseFileInZipRaw`, `zipClose`; 0 / ZIP_OK on success), written on zlib. Entries are stored
// (method 0) or deflated (Z_DEFLATED); archives stay below 4 GiB and 65535
// entries (no ZIP64), which a writer of document packages never nears.
//
// Ownership: an archive owns its file descriptor; `zipClose` closes it and
// frees the archive on every path, also when it reports a failure.
// Thread safety: one thread at a time per archive.
#pragma once

#include <zlib.h>

#include <cstdint>

using zipFile = void*;

struct tm_zip {
  uInt tm_sec;   // 0-59
  uInt tm_min;   // 0-59
  uInt tm_hour;  // 0-23
  uInt tm_mday;  // 1-31
  uInt tm_mon;   // 0-11
  uInt tm_year;  // e.g. 2024
};

struct zip_fileinfo {
  tm_zip tmz_date;  // used when dosDate is 0
  uLong dosDate;
  uLong internal_fa;
  uLong external_fa;
};

inline constexpr int ZIP_OK = 0;
inline constexpr int ZIP_ERRNO = Z_ERRNO;
inline constexpr int ZIP_PARAMERROR = -102;
inline constexpr int ZIP_INTERNALERROR = -104;
inline constexpr int APPEND_STATUS_CREATE = 0;

// Creates (or truncates) the archive at a platform path; only
// APPEND_STATUS_CREATE is supported. Null on failure.
zipFile zipOpen(const char* pathname, int append);

// Starts an entry, closing one still open. `method` 0 stores, Z_DEFLATED
// deflates at `level`; the extra fields and the comment may be null.
int zipOpenNewFileInZip(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                        const void* extrafield_local, uInt size_extrafield_local,
                        const void* extrafield_global, uInt size_extrafield_global,
                        const char* comment, int method, int level);

// The same with the deflate stream's settings: `windowBits` must be
// negative (raw deflate, as the archive's headers replace zlib's own).
// With `raw`, the data written are the entry's bytes as they are to be
// stored (already deflated for Z_DEFLATED), and `zipCloseFileInZipRaw`
// gives the plain size and CRC. Encryption is not supported (`password`
// null).
int zipOpenNewFileInZip3(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                         const void* extrafield_local, uInt size_extrafield_local,
                         const void* extrafield_global, uInt size_extrafield_global,
                         const char* comment, int method, int level, int raw, int windowBits,
                         int memLevel, int strategy, const char* password, uLong crcForCrypting);

int zipWriteInFileInZip(zipFile file, const void* buf, unsigned len);

// Ends the open entry: its sizes and CRC are written into its header.
int zipCloseFileInZip(zipFile file);
// Ends the open raw entry with the plain size and CRC of its data.
int zipCloseFileInZipRaw(zipFile file, uLong uncompressed_size, uLong crc32);

// Ends the open entry, writes the central directory and closes the archive.
int zipClose(zipFile file, const char* global_comment);
