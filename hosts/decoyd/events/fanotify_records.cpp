/*
 * Turns the variable-length records behind a fanotify event into a pidfd, an entry name and
 * identity strings. ReadEventRecords walks them by their own lengths and has HandleIdentity encode
 * each handle. The fanotify source encodes the paths it marks the same way, so a plain string
 * lookup matches events to decoys and folders.
 */
#include "hosts/decoyd/events/fanotify_records.h"

#include <cstddef>
#include <cstring>

namespace Decoyd {

// The handle type is part of the key, so equal handle bytes of different types stay distinct; an
// 8-byte handle gives 8 + 4 + 8 = 20 bytes.
void HandleIdentity(const __kernel_fsid_t& fsid, const file_handle& handle, std::string& identity) {
  identity.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  identity.append(reinterpret_cast<const char*>(&handle.handle_type), sizeof handle.handle_type);
  identity.append(reinterpret_cast<const char*>(handle.f_handle), handle.handle_bytes);
}

void ReadEventRecords(const fanotify_event_metadata& event, const char* record,
                      EventRecords& info) {
  // The caller reuses one EventRecords, so the previous event's values must go before any early
  // return.
  info.pidfd = FAN_NOPIDFD;
  info.folder.clear();
  info.name.clear();
  info.object.clear();
  if (event.metadata_len > event.event_len) return;
  const char* at = record + event.metadata_len;
  const char* end = record + event.event_len;
  while (at + sizeof(fanotify_event_info_header) <= end) {
    fanotify_event_info_header header;
    std::memcpy(&header, at, sizeof header);
    // A length below the header's, such as 0, would keep the loop from advancing.
    if (header.len < sizeof header || at + header.len > end) break;
    const size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
    if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
        header.len >= sizeof(fanotify_event_info_pidfd)) {
      fanotify_event_info_pidfd pidfd;
      std::memcpy(&pidfd, at, sizeof pidfd);
      info.pidfd = pidfd.pidfd;
    } else if ((header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                header.info_type == FAN_EVENT_INFO_TYPE_FID ||
                header.info_type == FAN_EVENT_INFO_TYPE_DFID) &&
               header.len >= fixed) {
      __kernel_fsid_t fsid;
      std::memcpy(&fsid, at + offsetof(fanotify_event_info_fid, fsid), sizeof fsid);
      const char* handleAt = at + offsetof(fanotify_event_info_fid, handle);
      alignas(file_handle) char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
      auto* handle = reinterpret_cast<file_handle*>(storage);
      std::memcpy(handle, handleAt, sizeof(file_handle));
      // Bounds the copy by both storage and the record: with `fixed` at 20, an 8-byte handle needs
      // a length of at least 28.
      if (handle->handle_bytes <= MAX_HANDLE_SZ && fixed + handle->handle_bytes <= header.len) {
        std::memcpy(handle->f_handle, handleAt + sizeof(file_handle), handle->handle_bytes);
        if (header.info_type == FAN_EVENT_INFO_TYPE_FID) {
          HandleIdentity(fsid, *handle, info.object);
        } else {
          HandleIdentity(fsid, *handle, info.folder);
          const char* name = handleAt + sizeof(file_handle) + handle->handle_bytes;
          if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
            // The name stops at its null byte or, without one, at the record's end.
            info.name.assign(name, strnlen(name, static_cast<size_t>(at + header.len - name)));
          }
        }
      }
    }
    at += header.len;
  }
}

}  // namespace Decoyd
