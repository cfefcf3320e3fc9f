// Replacing a file decoyd owns (the installed rules, its record of written
// decoys) so that a reader never sees half of it: the text goes to a new
// file beside it, which is flushed and then moved over the old one.
//
// Thread safety: reentrant; two writers of one path leave one whole text.
#pragma once

#include <sys/types.h>

#include <string>

namespace Decoyd {

// Writes `text` as the file `path` with permissions `mode`. False with
// `why` set (the system's reason) when it cannot; the old file stays then.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, std::string& why);

}  // namespace Decoyd
