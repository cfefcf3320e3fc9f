// The one way decoyd reads and writes whole files and links: bounded reads
// that never wait on a FIFO or a device, writes that finish or say why, and
// link targets of any length.
//
// Every function works on descriptors or paths relative to a folder
// descriptor (AT_FDCWD for the current folder), keeps errno as the failing
// call left it, and takes no lock: each is reentrant.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Decoyd {

// Reads from `descriptor` until its end or `maxBytes`, whichever comes
// first, into `text` (replacing it). False on a read error.
bool ReadAll(int descriptor, size_t maxBytes, std::string& text);

// Reads the regular file `path` (relative to `folder`) whole. The open never
// blocks (O_NONBLOCK) and `openFlags` is added to it (O_NOFOLLOW, say); a
// FIFO, device, folder or a file of more than `maxBytes` is refused. False
// with `why` set to a reason for people ("it is a folder", the errno text).
bool ReadRegularFile(int folder, const std::string& path, int openFlags, size_t maxBytes,
                     std::string& text, std::string& why);

// Writes all of `text` to `descriptor`, going on after EINTR and short
// writes. Answers the bytes written: fewer than `text.size()` when the
// descriptor would block (non-blocking ones) or failed (errno says which;
// 0 when the descriptor took nothing without error, i.e. EAGAIN).
size_t WriteAll(int descriptor, std::string_view text);

// The target of the symbolic link `path` (relative to `folder`), whatever
// its length; empty when it is no link or cannot be read.
std::string ReadLink(int folder, const std::string& path);

}  // namespace Decoyd
