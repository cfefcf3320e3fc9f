#include "hosts/decoyd/cli/resume_command.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/base/diagnostics.h"

namespace Decoyd {

std::string FormatResumeLine(const std::string& target, const ResumeResult& result) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("@timestamp");
  writer.String(Rfc3339(std::chrono::system_clock::now()).c_str());
  writer.Key("message");
  writer.String(((result.done ? "resumed: " : "not resumed: ") + result.detail).c_str());
  writer.Key("event");
  writer.StartObject();
  writer.Key("kind");
  writer.String("event");
  writer.Key("category");
  writer.StartArray();
  writer.String("process");
  writer.EndArray();
  writer.Key("type");
  writer.StartArray();
  writer.String("change");
  writer.EndArray();
  writer.Key("action");
  writer.String("resume");
  writer.Key("outcome");
  writer.String(result.done ? "success" : "failure");
  writer.Key("module");
  writer.String("decoyd");
  writer.EndObject();
  if (result.resumed.size() == 1) {
    writer.Key("process");
    writer.StartObject();
    writer.Key("pid");
    writer.Int64(result.resumed.front());
    writer.EndObject();
  }
  writer.Key("decoy");
  writer.StartObject();
  writer.Key("resume_target");
  writer.String(target.c_str());
  if (!result.incidentId.empty()) {
    writer.Key("incident");
    writer.StartObject();
    writer.Key("id");
    writer.String(result.incidentId.c_str());
    writer.EndObject();
  }
  writer.Key("resumed_pids");
  writer.StartArray();
  for (pid_t pid : result.resumed) writer.Int64(pid);
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

int ResumeProcess(const Options& options) {
  AlertOutput output;
  std::string error;
  if (!options.alertFile.empty() && !output.AppendTo(options.alertFile, error)) {
    Diagnose(Priority::kError, error);
    return 2;
  }
  output.Start();
  const ResumeResult result = Resume(options.resumeTarget);
  output.Write(FormatResumeLine(options.resumeTarget, result));
  output.Stop(std::chrono::seconds(5));
  Diagnose(result.done ? Priority::kInfo : Priority::kError,
           (result.done ? "resumed: " : "") + result.detail);
  return result.done ? 0 : 1;
}

}  // namespace Decoyd
