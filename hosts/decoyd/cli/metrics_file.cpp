/*
 * Keeps running totals of alerts and responses in memory and renders them, with figures asked of
 * the daemon and the output at that moment, as one metrics text that replaces the file. Count
 * feeds the totals as alerts come in; Text and Write only read them, so writing resets nothing.
 * The totals start at zero with each new object, which a collector sees as a counter reset.
 */
#include "hosts/decoyd/cli/metrics_file.h"

#include "hosts/decoyd/base/file_replace.h"
#include "hosts/decoyd/respond/response_action.h"

namespace Decoyd {
namespace {

// One metric's HELP and TYPE lines and its sample without labels.
void Sample(std::string& text, const char* name, const char* type, const char* help,
            uint64_t value) {
  // Name and help go in unescaped, so neither may hold a line break.
  text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
          name + " " + std::to_string(value) + "\n";
}

}  // namespace

// A denied alert raises both totals, so the denied count never exceeds the alert count.
void MetricsFile::Count(const Alert& alert) {
  ++alerts;
  if (alert.denied) ++denied;
  // A response taken at an earlier touch of the same process was counted then.
  if (alert.response && !alert.response->earlier &&
      alert.response->action != ResponseAction::kNone) {
    // The first response of a kind creates its entry at zero before the increment; two failed ones
    // of the same action leave 2 under (action, "failed").
    ++responses[{std::string(ResponseActionName(alert.response->action)),
                 alert.response->done ? "done" : "failed"}];
  }
}

std::string MetricsFile::Text(const Daemon& daemon, const AlertOutput& output) const {
  // Asked once, so that the dropped, depth and maximum samples below come from the same reading.
  const AlertOutput::Figures figures = output.Counts();
  const size_t unwatched = daemon.SkippedFolders().size();
  const size_t folders = daemon.FoldersWatched();
  std::string text;
  Sample(text, "decoyd_decoys_planted", "gauge", "Decoys the registry lists.",
         daemon.DecoysWatched());
  // The sizes are unsigned, so the comparison guards the subtraction: 5 folders with 2 skipped
  // give 3, while 2 with 3 skipped give 0 instead of wrapping to a huge number.
  Sample(text, "decoyd_folders_watched", "gauge", "Folders holding decoys that are watched.",
         folders > unwatched ? folders - unwatched : 0);
  Sample(text, "decoyd_folders_unwatched", "gauge",
         "Folders holding decoys that the event source could not watch.", unwatched);
  Sample(text, "decoyd_alerts_total", "counter", "Alert lines written, summaries included.",
         alerts);
  Sample(text, "decoyd_alerts_denied_total", "counter", "Alert lines for denied opens.", denied);
  text +=
      "# HELP decoyd_responses_total Responses taken on processes that touched a decoy.\n"
      "# TYPE decoyd_responses_total counter\n";
  // The map's order keeps the series in the same order in every write; before the first response,
  // only the HELP and TYPE lines appear.
  for (const auto& [key, count] : responses) {
    text += "decoyd_responses_total{action=\"" + key.first + "\",outcome=\"" + key.second + "\"} " +
            std::to_string(count) + "\n";
  }
  Sample(text, "decoyd_touches_lost_total", "counter",
         "Touches lost because the daemon's queue was full (each loss is said in a line).",
         daemon.TouchesLost());
  Sample(text, "decoyd_kernel_queue_overflows_total", "counter",
         "Overflows of the kernel's event queue.", daemon.KernelOverflows());
  Sample(text, "decoyd_lines_dropped_total", "counter",
         "Alert lines dropped by the output because a queue was full (each drop is said in a "
         "line).",
         figures.linesDropped);
  Sample(text, "decoyd_alert_queue_depth", "gauge", "Alert lines waiting to be written.",
         figures.queueDepth);
  Sample(text, "decoyd_alert_queue_depth_max", "gauge",
         "The most alert lines that ever waited to be written at once.", figures.maxQueueDepth);
  return text;
}

bool MetricsFile::Write(const Daemon& daemon, const AlertOutput& output, std::string& why) const {
  return ReplaceFile(path, Text(daemon, output), 0644, why);
}

}  // namespace Decoyd
