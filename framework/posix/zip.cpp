#include "korvane/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "korvane/log.h"

namespace Korvane::Zip {

namespace {

// The stream minizip passes to every callback: the descriptor, the bytes
// not yet written to it and the last error seen on it.
//
// minizip writes an entry's header and data in pieces and then goes back to
// patch the header's sizes, six system calls per entry when each goes to
// the descriptor. Here the pieces collect in `pending` (which starts at
// `pendingStart` in the file), the patch lands there too, and the seek back
// to the end, which closes the entry, writes them in one call: an entry
// that cannot be written still fails when it closes.
struct DescriptorStream {
  int fd = -1;
  int error = 0;
  uint64_t position = 0;
  uint64_t pendingStart = 0;
  std::vector<uint8_t> pending;

  uint64_t PendingEnd() const { return pendingStart + pending.size(); }

  // Writes `size` bytes at `offset`; false (error set) when they cannot be.
  bool WriteAt(const void* bytes, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, static_cast<const uint8_t*>(bytes) + done, size - done,
                               static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Writes the pending bytes; false (error set) when they cannot be.
  bool Flush() {
    if (!WriteAt(pending.data(), pending.size(), pendingStart)) return false;
    pendingStart += pending.size();
    pending.clear();
    return true;
  }
};

// Pending bytes beyond this are written at once: an entry larger than a
// document's part does not collect whole in memory.
constexpr size_t kMaxPendingBytes = 256u << 10;

DescriptorStream* AsStream(voidpf stream) {
  return static_cast<DescriptorStream*>(stream);
}

// minizip opens the archive through this callback; the descriptor is
// already open, so it only hands the prepared stream back.
voidpf OpenStream(voidpf opaque, const char* /*filename*/, int /*mode*/) {
  return opaque;
}

uLong ReadStream(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  DescriptorStream* s = AsStream(stream);
  if (!s->Flush()) return 0;
  uLong done = 0;
  while (done < size) {
    const ssize_t n = pread(s->fd, static_cast<char*>(buf) + done, size - done,
                            static_cast<off_t>(s->position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) s->error = errno;
      break;
    }
    done += static_cast<uLong>(n);
  }
  s->position += done;
  return done;
}

uLong WriteStream(voidpf /*opaque*/, voidpf stream, const void* buf, uLong size) {
  DescriptorStream* s = AsStream(stream);
  // Bytes that do not continue or overwrite the pending ones start anew.
  if (s->position < s->pendingStart || s->position > s->PendingEnd()) {
    if (!s->Flush()) return 0;
    s->pendingStart = s->position;
  }
  const size_t at = static_cast<size_t>(s->position - s->pendingStart);
  // The module heap answers an exhausted host allocator with bad_alloc.
  // Without room to collect them, the bytes go to the file at once: a
  // failed write here would fail minizip in the middle of an entry's
  // header, which it does not undo.
  try {
    if (s->pending.size() < at + size) s->pending.resize(at + size);
  } catch (const std::bad_alloc&) {
    if (!s->Flush() || !s->WriteAt(buf, size, s->position)) return 0;
    s->position += size;
    s->pendingStart = s->position;
    return size;
  }
  std::memcpy(s->pending.data() + at, buf, size);
  s->position += size;
  if (s->pending.size() > kMaxPendingBytes && !s->Flush()) return 0;
  return size;
}

long TellStream(voidpf /*opaque*/, voidpf stream) {
  return static_cast<long>(AsStream(stream)->position);
}

long SeekStream(voidpf /*opaque*/, voidpf stream, uLong offset, int origin) {
  DescriptorStream* s = AsStream(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat status {};
      if (!s->Flush() || fstat(s->fd, &status) != 0) {
        if (s->error == 0) s->error = errno;
        return -1;
      }
      base = static_cast<uint64_t>(status.st_size);
      break;
    }
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    default:
      return -1;
  }
  const uint64_t target = base + offset;
  // Back to the end of the pending bytes: the entry is complete.
  if (target == s->PendingEnd() && !s->Flush()) return -1;
  s->position = target;
  return 0;
}

int CloseStream(voidpf /*opaque*/, voidpf stream) {
  DescriptorStream* s = AsStream(stream);
  const bool flushed = s->Flush();
  const int failure = s->error;
  const int result = close(s->fd);
  delete s;
  if (!flushed) {
    errno = failure;
    return -1;
  }
  return result;
}

int ErrorOfStream(voidpf /*opaque*/, voidpf stream) {
  return AsStream(stream)->error;
}

}  // namespace

zipFile OpenOnDescriptor(int fd) {
  if (fd < 0) {
    KLOG_WARNING("zip descriptor refused", fd);
    return nullptr;
  }
  auto* stream = new (std::nothrow) DescriptorStream;
  if (stream != nullptr) stream->fd = fd;
  if (stream == nullptr) {
    KLOG_ERROR("zip stream allocation failed");
    close(fd);
    return nullptr;
  }
  zlib_filefunc_def functions{};
  functions.zopen_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell_file = TellStream;
  functions.zseek_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = ErrorOfStream;
  functions.opaque = stream;
  // minizip closes the stream itself on every failure after the open
  // callback, which always succeeds here, so the descriptor is never leaked.
  zipFile archive = zipOpen2("descriptor", APPEND_STATUS_CREATE, nullptr, &functions);
  if (archive == nullptr) KLOG_ERROR("zip writer could not be opened", fd);
  return archive;
}

}  // namespace Korvane::Zip
