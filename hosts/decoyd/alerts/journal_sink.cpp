#include "hosts/decoyd/alerts/journal_sink.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Decoyd {
namespace {

// The journal allows names of at most 64 characters: A-Z, 0-9 and '_', not
// starting with '_' or a digit.
constexpr size_t kMaxNameLength = 64;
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

std::string FieldName(const std::string& path) {
  std::string name = "DECOY_";
  bool separated = true;
  for (const char character : path) {
    const unsigned char byte = static_cast<unsigned char>(character);
    if (std::isalnum(byte) && byte < 0x80) {
      name += static_cast<char>(std::toupper(byte));
      separated = false;
    } else if (!separated) {
      name += '_';
      separated = true;
    }
  }
  while (name.back() == '_') name.pop_back();
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

std::string ValueText(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Flatten(const std::string& path, const rapidjson::Value& value,
             std::vector<std::string>& fields) {
  if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      Flatten(path.empty() ? name : path + "." + name, member.value, fields);
    }
  } else if (value.IsArray()) {
    for (const rapidjson::Value& item : value.GetArray()) Flatten(path, item, fields);
  } else {
    fields.push_back(FieldName(path) + "=" + ValueText(value));
  }
}

}  // namespace

std::vector<std::string> JournalFieldsOf(const std::string& alertLine) {
  rapidjson::Document document;
  document.Parse(alertLine.c_str(), alertLine.size());
  if (document.HasParseError() || !document.IsObject()) return {};
  const rapidjson::Value& alert = document;
  std::vector<std::string> fields;
  const auto message = alert.FindMember("message");
  fields.push_back("MESSAGE=" + (message != alert.MemberEnd() && message->value.IsString()
                                     ? ValueText(message->value)
                                     : std::string("decoy alert")));
  fields.push_back("PRIORITY=" + std::to_string(kAlertPriority));
  fields.push_back("SYSLOG_IDENTIFIER=decoyd");
  for (const auto& member : alert.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (name != "message") Flatten(name, member.value, fields);
  }
  return fields;
}

JournalSink::JournalSink()
    : descriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}

JournalSink::~JournalSink() {
  if (descriptor >= 0) close(descriptor);
}

bool JournalSink::Send(const std::string& line, std::string& error) {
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
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kJournalSocket, std::strlen(kJournalSocket) + 1);
  const ssize_t sent = sendto(descriptor, entry.data(), entry.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent == static_cast<ssize_t>(entry.size())) return true;
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    error = "the journal takes no more entries now";
  } else if (errno == ENOENT || errno == ECONNREFUSED) {
    error = std::string("no journal takes entries at ") + kJournalSocket;
  } else {
    error = std::string("the journal refused an alert: ") + std::strerror(errno);
  }
  return false;
}

}  // namespace Decoyd
