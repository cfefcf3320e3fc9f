#include "korvane/zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "korvane/log.h"

namespace Korvane::Zip {

namespace {

// The stream minizip passes to every callback: the descriptor and the last
// error seen on it.
struct DescriptorStream {
  int fd;
  int error;
};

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
  uLong done = 0;
  while (done < size) {
    const ssize_t n = read(s->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) s->error = errno;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

uLong WriteStream(voidpf /*opaque*/, voidpf stream, const void* buf, uLong size) {
  DescriptorStream* s = AsStream(stream);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = write(s->fd, static_cast<const char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

long TellStream(voidpf /*opaque*/, voidpf stream) {
  DescriptorStream* s = AsStream(stream);
  const off_t position = lseek(s->fd, 0, SEEK_CUR);
  if (position < 0) s->error = errno;
  return static_cast<long>(position);
}

long SeekStream(voidpf /*opaque*/, voidpf stream, uLong offset, int origin) {
  DescriptorStream* s = AsStream(stream);
  int whence = SEEK_SET;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      whence = SEEK_END;
      break;
    case ZLIB_FILEFUNC_SEEK_SET:
      whence = SEEK_SET;
      break;
    default:
      return -1;
  }
  if (lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
    s->error = errno;
    return -1;
  }
  return 0;
}

int CloseStream(voidpf /*opaque*/, voidpf stream) {
  DescriptorStream* s = AsStream(stream);
  const int result = close(s->fd);
  delete s;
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
  auto* stream = new (std::nothrow) DescriptorStream{fd, 0};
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
