// Building the event records of file events the module screens, byte by
// byte, in the layout the host contract gives (qmt/event_record.h): the
// offset of the path text lies in the field the kind names, the text right
// after the fixed fields.
//
// The record's first 64-bit word goes back to the host in Report: the low
// bits hold the kind and the bits above a sequence number, so that a report
// names the record it answers. A record owns its bytes; a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qmt/event_record.h"

namespace Decoyd {

class EventRecordBuffer {
 public:
  // An event of `kind` (not 405) on `windowsPath`.
  static EventRecordBuffer Event(uint32_t kind, uint64_t sequence, const std::string& windowsPath);

  const QMT::Module::EventRecord* Record() const {
    return reinterpret_cast<const QMT::Module::EventRecord*>(bytes.data());
  }
  uint64_t FirstWord() const;
  const std::vector<uint8_t>& Bytes() const { return bytes; }

 private:
  std::vector<uint8_t> bytes;
};

}  // namespace Decoyd
