#include "hosts/decoyd/alerts/journal_sink.h"

#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace Decoyd {
namespace {

// Where the journal takes entries, one datagram each.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The journal's native form of an entry: "NAME=value\n" for each field, or,
// for a value holding a newline, "NAME\n", its length as a 64-bit
// little-endian number, the value and "\n".
std::string NativeEntry(const std::vector<std::string>& fields) {
  std::string entry;
  for (const std::string& field : fields) {
    const size_t equals = field.find('=');
    const std::string_view value = std::string_view(field).substr(equals + 1);
    if (value.find('\n') == std::string_view::npos) {
      entry += field;
    } else {
      entry.append(field, 0, equals);
      entry += '\n';
      uint64_t length = value.size();
      for (int byte = 0; byte < 8; ++byte, length >>= 8) {
        entry += static_cast<char>(length & 0xff);
      }
      entry += value;
    }
    entry += '\n';
  }
  return entry;
}

// The journal fields for filtering, each with the alert line's field it
// repeats.
struct FlatField {
  const char* name;
  const char* path;
};
constexpr FlatField kFlatFields[] = {
    {"DECOY_KIND", "/event/kind"},
    {"DECOY_ACTION", "/event/action"},
    {"DECOY_EVENT_ID", "/event/id"},
    {"DECOY_PATH", "/file/path"},
    {"DECOY_PID", "/process/pid"},
    {"DECOY_USER_ID", "/user/id"},
    {"DECOY_INCIDENT_ID", "/decoy/incident/id"},
};

// A string of the parsed line as valid UTF-8: the line escapes a byte that
// is not UTF-8 as U+DC00 plus the byte, which parsing turns into a
// surrogate's three bytes (invalid UTF-8); those become the line's escape
// text again ("\udcff").
std::string TextOf(const rapidjson::Value& value) {
  if (!value.IsString()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
  }
  const std::string_view text(value.GetString(), value.GetStringLength());
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead == 0xED && at + 2 < text.size() &&
        (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0) {
      const unsigned int code = 0xD000 | ((static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6) |
                                (static_cast<unsigned char>(text[at + 2]) & 0x3F);
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", code);
      out += escape;
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> JournalFieldsOf(const std::string& alertLine) {
  rapidjson::Document document;
  document.Parse(alertLine.c_str(), alertLine.size());
  if (document.HasParseError() || !document.IsObject()) return {};
  std::string line = alertLine;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const rapidjson::Value* kind = rapidjson::Pointer("/event/kind").Get(document);
  const bool alert =
      kind != nullptr && kind->IsString() && std::strcmp(kind->GetString(), "alert") == 0;
  std::vector<std::string> fields{
      "MESSAGE=" + line, "PRIORITY=" + std::to_string(alert ? kAlertPriority : kEventPriority),
      "SYSLOG_IDENTIFIER=decoyd"};
  for (const FlatField& flat : kFlatFields) {
    const rapidjson::Value* value = rapidjson::Pointer(flat.path).Get(document);
    if (value != nullptr && !value->IsObject() && !value->IsArray()) {
      fields.push_back(std::string(flat.name) + "=" + TextOf(*value));
    }
  }
  return fields;
}

JournalSink::JournalSink()
    : socketOwned(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      descriptor(socketOwned.Get()) {}

bool JournalSink::Connect(std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kJournalSocket, std::strlen(kJournalSocket) + 1);
  connected = connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected) {
    error = errno == ENOENT || errno == ECONNREFUSED
                ? std::string("no journal takes entries at ") + kJournalSocket
                : std::string("cannot reach the journal: ") + std::strerror(errno);
  }
  return connected;
}

bool JournalSink::Send(const std::string& line, std::chrono::milliseconds wait,
                       std::string& error) {
  const std::vector<std::string> fields = JournalFieldsOf(line);
  if (fields.empty()) {
    error = "not an alert line";
    return false;
  }
  if (descriptor < 0) {
    error = "no socket to reach the journal";
    return false;
  }
  const std::string entry = NativeEntry(fields);
  if (!connected && !Connect(error)) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const ssize_t sent = send(descriptor, entry.data(), entry.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(entry.size())) return true;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A connected socket is writable once the journal's queue has room.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        pollfd room{descriptor, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left.count()));
        continue;
      }
      error = "the journal takes no more entries now";
    } else if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT)) {
      // The journal went away (a restart): the next entry connects again.
      connected = false;
      error = std::string("no journal takes entries at ") + kJournalSocket;
    } else {
      error = std::string("the journal refused an alert: ") +
              std::strerror(sent < 0 ? errno : EMSGSIZE);
    }
    return false;
  }
}

}  // namespace Decoyd
