// Building the event records the module screens, byte by byte, in the
// layout the host contract gives: kinds 38-42, 45 and 52 carry the offset of
// their path text at byte 44, kinds 46-51 at byte 85 (unaligned), and the
// kind-405 query holds its path at byte 38 with a verdict cell.
//
// The record's first 64-bit word goes back to the host in Report: bits 0-9
// hold the kind and the bits above a sequence number, so that a report names
// the record it answers. A record owns its bytes; a plain value.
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
  // A kind-405 query on `windowsPath` whose verdict goes to `verdictCell`.
  static EventRecordBuffer Query(const std::string& windowsPath, uint32_t* verdictCell);

  const QMT::Module::EventRecord* Record() const {
    return reinterpret_cast<const QMT::Module::EventRecord*>(bytes.data());
  }
  uint64_t FirstWord() const;
  const std::vector<uint8_t>& Bytes() const { return bytes; }

 private:
  std::vector<uint8_t> bytes;
};

}  // namespace Decoyd
