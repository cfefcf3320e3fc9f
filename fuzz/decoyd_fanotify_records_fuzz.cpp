// libFuzzer target: decoyd's reading of the records that follow a fanotify
// event (hosts/decoyd/events/fanotify_records.h) over arbitrary bytes. The
// input is one event as the kernel would write it: its metadata, whose
// length fields are taken as they come (the event's length is clamped to
// the input, as the reader of the buffer does), then the records.
//
// Besides not crashing or reading past the event, it checks that a name
// read from a record lies within the event.
#include <sys/fanotify.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hosts/decoyd/events/fanotify_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(fanotify_event_metadata) || size > 65536) return 0;
  fanotify_event_metadata event;
  std::memcpy(&event, data, sizeof event);
  if (event.event_len < sizeof event || event.event_len > size) {
    event.event_len = static_cast<__u32>(size);
  }
  // A buffer of exactly the event, so that a read past it is caught.
  const std::vector<char> record(data, data + event.event_len);
  Decoyd::EventRecords records;
  Decoyd::ReadEventRecords(event, record.data(), records);
  if (records.name.size() > event.event_len) std::abort();
  return 0;
}
