/*
 * Fetches pod logs from the VM manager at a fixed interval and sends them to the broadcast as
 * LogEvents. Each cycle copies the list of shipped pods under the lock, then asks for each
 * source's logs from the byte offset kept in offsets_. Structured records are tried first; if the
 * call is unimplemented, the raw serial and container text is fetched and split into lines
 * instead. An offset moves only past what was published or skipped as blank, so text that found no
 * room is fetched again in a later cycle. Offsets live in memory, so a new LogShipper begins at
 * zero.
 */
#include "kovra/node_agent/logship/logship.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "kovra/base/text.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/space.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::logship";
// Offset key of the serial console in the raw path, where containers use their bare id. Structured
// keys contain "|", which keeps the offsets of the two paths apart.
constexpr std::string_view kSerialKey = "__serial__";

// Observed pod states whose logs are shipped: running, stopped, failed.
bool shipped_state(int32_t state) { return state == 3 || state == 4 || state == 5; }

// A client context with the call deadline, cancelled when stop is requested.
class CallContext {
 public:
  CallContext(std::chrono::milliseconds deadline, std::stop_token stop)
      : on_stop_(std::move(stop), Cancel{&ctx_}) {
    // The deadline covers the whole stream, not each read, so a slow sender cannot hold a cycle
    // longer than this per call.
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
  }
  grpc::ClientContext* get() { return &ctx_; }
  void cancel() { ctx_.TryCancel(); }

 private:
  struct Cancel {
    grpc::ClientContext* ctx;
    void operator()() const noexcept { ctx->TryCancel(); }
  };
  grpc::ClientContext ctx_;  // declared first: outlives the callback
  std::stop_callback<Cancel> on_stop_;
};

}  // namespace

LogShipSettings LogShipSettings::from_env() {
  LogShipSettings s;
  s.interval = std::chrono::seconds(interval_from_env("KOVRA_LOG_SHIP_INTERVAL_SECS", 3));
  return s;
}

// Identifies a source within its pod in offsets_, for example "container|c1|stdout", or "kernel||"
// for one without a container.
std::string LogSource::key() const { return fmt::format("{}|{}|{}", source, container_id, stream); }

// Two sources belong to the pod as a whole and have an empty container id; each container adds
// stdout and stderr, so one container makes four sources.
std::vector<LogSource> build_sources(const std::vector<std::string>& container_ids) {
  std::vector<LogSource> out{{"", "kovra-one", ""}, {"", "kernel", ""}};
  for (const auto& id : container_ids) {
    out.push_back({id, "container", "stdout"});
    out.push_back({id, "container", "stderr"});
  }
  return out;
}

// Splits complete lines and reports how many bytes they took; a tail without its newline is left
// out. Blank lines are consumed but do not count toward the cap. For "a\n\nb\r\ncd" with a cap of
// 10, the lines are "a" and "b" and consumed is 6, leaving "cd".
SplitLines split_lines_capped(std::string_view bytes, size_t cap) {
  SplitLines out;
  size_t start = 0;
  while (out.lines.size() < cap) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string line = kovra::text::utf8_lossy(bytes.substr(start, nl - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.lines.push_back(std::move(line));
    start = nl + 1;
    out.consumed = start;
  }
  return out;
}

// Looks for a level word inside a leading bracket, so "[12.5 WARN net] down" is warn. The first
// known word wins, in exact upper case; with no bracket or no such word the line is info. The
// results are literals and do not refer to `line`.
std::string_view parse_serial_level(std::string_view line) {
  if (line.empty() || line.front() != '[') return "info";
  size_t close = line.find(']');
  if (close == std::string_view::npos) return "info";
  std::string_view inside = line.substr(1, close - 1);
  // Tokens split at white space (ASCII white space suffices: the level words are ASCII,
  // and a token glued to a non-ASCII space matches none of them either way).
  size_t i = 0;
  while (i < inside.size()) {
    while (i < inside.size() && (inside[i] == ' ' || (inside[i] >= '\t' && inside[i] <= '\r'))) ++i;
    size_t j = i;
    while (j < inside.size() && !(inside[j] == ' ' || (inside[j] >= '\t' && inside[j] <= '\r'))) ++j;
    std::string_view token = inside.substr(i, j - i);
    if (token == "WARN" || token == "WARNING") return "warn";
    if (token == "INFO") return "info";
    if (token == "ERROR") return "error";
    if (token == "DEBUG" || token == "TRACE") return "debug";
    i = j;
  }
  return "info";
}

std::string labels_json(std::string_view pod_id, std::string_view target) {
  nlohmann::ordered_json labels;
  labels["pod"] = std::string(pod_id);
  if (!target.empty()) labels["target"] = std::string(target);
  // The replace handler matters: without it dump throws on invalid UTF-8. The ordered type writes
  // "pod" before "target".
  return labels.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The test keeps the unsigned subtraction from wrapping to a huge room when the queue is over the
// limit.
size_t ship_room(size_t queued) { return queued >= kShipRoomLimit ? 0 : kShipRoomLimit - queued; }

LogShipper::LogShipper(std::shared_ptr<kovra::PodService::Stub> pods, std::shared_ptr<ObservedSlot> observed,
                       sync::broadcast::Sender<LogEvent> events, LogShipSettings settings)
    : pods_(std::move(pods)), observed_(std::move(observed)), events_(std::move(events)), settings_(settings) {}

std::optional<uint64_t> LogShipper::offset(const std::string& pod_id, const std::string& key) const {
  auto it = offsets_.find({pod_id, key});
  if (it == offsets_.end()) return std::nullopt;
  return it->second;
}

// A source with no recorded offset is read from its beginning.
uint64_t LogShipper::offset_or_zero(const std::string& pod_id, const std::string& key) const {
  return offset(pod_id, key).value_or(0);
}

void LogShipper::cycle(std::stop_token stop) {
  if (events_.receiver_count() == 0) return;  // no Report stream: nothing fetched, nothing moves

  std::vector<Pod> pods;
  std::set<std::string> observed;
  {
    // Held just for the copy, so the slow calls to the VM manager do not block other users of the
    // observed state.
    std::lock_guard lock(observed_->mu);
    for (const auto& pod : observed_->state.pods) {
      // Recorded before the state filter, so a pod that passes through a state that is not shipped
      // keeps its offsets.
      observed.insert(pod.pod_id());
      if (!shipped_state(pod.state())) continue;
      Pod p{pod.pod_id(), {}};
      for (const auto& c : pod.containers()) p.containers.push_back(c.container_id());
      pods.push_back(std::move(p));
    }
  }
  // Forgets pods that are no longer observed. Otherwise the map would grow without end, and a pod
  // that came back under the same id would resume at an old offset.
  std::erase_if(offsets_, [&](const auto& entry) { return !observed.contains(entry.first.first); });

  for (const auto& pod : pods) {
    if (stop.stop_requested()) return;
    // False means the call is unimplemented: this pod then goes through the raw path in the same
    // cycle, and later ones skip the attempt.
    if (structured_ && ship_structured_pod(pod, stop)) continue;
    ship_source(pod.id, std::string(kSerialKey), "pod", pod.id, "console", "", true, stop);
    for (const auto& c : pod.containers) {
      if (stop.stop_requested()) return;
      // Whatever the VM manager returns for a container is labelled stdout.
      ship_source(pod.id, c, "container", c, "container", "stdout", false, stop);
    }
  }
}

// Returns true when the pod needs no raw fetch, which includes a stop and a source whose fetch
// failed.
bool LogShipper::ship_structured_pod(const Pod& pod, std::stop_token stop) {
  for (const auto& source : build_sources(pod.containers)) {
    if (stop.stop_requested()) return true;
    const std::string key = source.key();
    kovra::PodLogStreamRequest req;
    req.set_pod_id(pod.id);
    req.set_source(source.source);
    req.set_container_id(source.container_id);
    req.set_since_bytes(offset_or_zero(pod.id, key));
    req.set_stream(source.stream);

    CallContext call(settings_.call_deadline, stop);
    auto reader = pods_->PodLogStream(call.get(), req);
    std::vector<kovra::PodLogRecord> records;
    size_t kept_bytes = 0;
    bool cut = false;  // at the record count or the byte bound: the rest comes next cycle
    kovra::PodLogRecord record;
    while (reader->Read(&record)) {
      size_t size = record.ByteSizeLong();
      // The first record is kept whatever its size; otherwise one larger than the limit would be
      // fetched and refused in each cycle. With a limit of 100, a first record of 150 is kept and
      // the next one is cut.
      if (!records.empty() && kept_bytes + size > settings_.buffer_limit) {
        cut = true;
        break;
      }
      kept_bytes += size;
      records.push_back(std::move(record));
      record.Clear();
      if (records.size() >= kShipMaxPerSource) {
        cut = true;
        break;
      }
    }
    // Finish waits for the stream to end, so a stream left half read has to be cancelled first.
    if (cut) call.cancel();
    grpc::Status status = reader->Finish();
    // After a cut the status reflects our own cancel, so it is ignored and the kept records are
    // shipped. After a real failure the records read so far are discarded and the offset stays, so
    // they are fetched again.
    if (!cut && !status.ok()) {
      if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        structured_ = false;  // for good: this VM manager has no structured logs
        return false;
      }
      kovra::tracing::debug(kTarget, fmt::format("structured log fetch skipped: {}", status_text(status)),
                            {{"pod_id", pod.id}, {"source", source.source}});
      continue;
    }
    ship_records(pod.id, key, records);
  }
  return true;
}

void LogShipper::ship_records(const std::string& pod_id, const std::string& key,
                              const std::vector<kovra::PodLogRecord>& records) {
  size_t k = std::min(ship_room(events_.len()), records.size());
  // Without room or records the offset stays; this also protects records[k - 1] below from
  // wrapping to a huge index.
  if (k == 0) return;
  for (size_t i = 0; i < k; ++i) {
    const auto& r = records[i];
    LogEvent ev;
    // A container record without an id is filed under the pod.
    bool container = r.source() == "container" && !r.container_id().empty();
    ev.set_kind(container ? "container" : "pod");
    ev.set_resource_id(container ? r.container_id() : pod_id);
    ev.set_level(r.level());
    ev.set_message(r.message());
    ev.set_labels_json(labels_json(pod_id, r.target()));
    ev.set_source(r.source());
    ev.set_stream(r.stream());
    ev.set_ts_ns(r.ts_ns());
    ev.set_offset(r.next_offset());
    events_.send(std::move(ev));  // no subscriber left: dropped
  }
  // Moves to the end of the last record sent: with room for 5 of 8, it takes the fifth one's
  // next_offset and the other three come in a later cycle.
  offsets_[{pod_id, key}] = records[k - 1].next_offset();
}

void LogShipper::ship_source(const std::string& pod_id, const std::string& key, std::string_view kind,
                             std::string_view id, std::string_view source, std::string_view stream, bool serial,
                             std::stop_token stop) {
  const uint64_t offset = offset_or_zero(pod_id, key);
  kovra::PodLogsRequest req;
  req.set_pod_id(pod_id);
  if (!serial) req.set_container_id(key);
  req.set_follow(false);
  req.set_tail_lines(0);
  req.set_since_bytes(offset);
  req.set_serial(serial);

  CallContext call(settings_.call_deadline, stop);
  auto reader = pods_->PodLogs(call.get(), req);
  std::string buffer;
  uint64_t high = offset;
  bool cut = false;  // the buffer bound was reached: keep what fits, end the call
  kovra::LogChunk chunk;
  while (reader->Read(&chunk)) {
    const std::string& data = chunk.data();
    // Cannot wrap, because the loop ends as soon as the buffer reaches the limit.
    size_t space = settings_.buffer_limit - buffer.size();
    if (data.size() > space) {
      // The offset of the last byte kept: the chunk ends at next_offset.
      buffer.append(data, 0, space);
      uint64_t dropped = data.size() - space;
      // A chunk of 10 bytes that ends at offset 110, with space for 4, drops 6 and gives 104. The
      // max keeps the offset from moving backwards.
      high = std::max(high, chunk.next_offset() >= dropped ? chunk.next_offset() - dropped : 0);
      cut = true;
      break;
    }
    buffer += data;
    high = std::max(high, chunk.next_offset());
    if (buffer.size() >= settings_.buffer_limit) {
      cut = true;
      break;
    }
  }
  if (cut) call.cancel();
  grpc::Status status = reader->Finish();
  // A failed fetch discards the buffer and leaves the offset, so the same bytes are asked for
  // again.
  if (!cut && !status.ok()) {
    kovra::tracing::debug(kTarget, fmt::format("pod log fetch skipped: {}", status_text(status)),
                          {{"pod_id", pod_id}, {"source", key}});
    return;
  }

  const size_t w = buffer.size();
  // A reply without data may still carry a later next_offset, which is stored so the next request
  // starts from there.
  if (w == 0) {
    offsets_[{pod_id, key}] = high;
    return;
  }
  const size_t room = ship_room(events_.len());
  if (room == 0) return;  // full: the offset stays

  SplitLines split = split_lines_capped(buffer, std::min(room, kShipMaxPerSource));
  // A shorter tail without a newline is left for a later cycle, to go out whole once its newline
  // arrives. Without this branch a line longer than the buffer would be fetched over and over and
  // not get past this point.
  if (split.consumed == 0 && w >= kShipLongLine) {
    // A long run without any newline goes as one line.
    std::string line = kovra::text::utf8_lossy(buffer);
    line.resize(trim_end_space(line).size());
    std::string_view level = serial ? parse_serial_level(line) : "info";  // a literal, not a view of `line`
    publish(kind, id, pod_id, source, stream, std::move(line), level);
    split.consumed = w;
  } else {
    for (auto& line : split.lines) {
      std::string_view level = serial ? parse_serial_level(line) : "info";
      publish(kind, id, pod_id, source, stream, std::move(line), level);
    }
  }
  uint64_t unconsumed = w - split.consumed;
  // Steps back over the bytes not consumed: with high at 150, 50 bytes in the buffer and 42
  // consumed, the next fetch starts at 142.
  offsets_[{pod_id, key}] = high >= unconsumed ? high - unconsumed : 0;
}

// Raw text brings no time or record offset, so ts_ns and offset stay unset, unlike in
// ship_records.
void LogShipper::publish(std::string_view kind, std::string_view id, std::string_view pod_id, std::string_view source,
                         std::string_view stream, std::string line, std::string_view level) {
  LogEvent ev;
  ev.set_kind(std::string(kind));
  ev.set_resource_id(std::string(id));
  ev.set_level(std::string(level));
  ev.set_message(std::move(line));
  ev.set_labels_json(labels_json(pod_id));
  ev.set_source(std::string(source));
  ev.set_stream(std::string(stream));
  events_.send(std::move(ev));  // no subscriber left: dropped
}

void log_ship_loop(LogShipperContext ctx, LogShipSettings settings) {
  // One shipper serves the whole loop, because its offsets and the structured_ flag must last from
  // cycle to cycle. The sleep comes first, so the first fetch happens one interval after the
  // start.
  LogShipper shipper(std::move(ctx.pods), std::move(ctx.observed), std::move(ctx.events), settings);
  while (sleep_for(settings.interval, ctx.stop)) shipper.cycle(ctx.stop);
}

void log_ship_loop(LogShipperContext ctx) { log_ship_loop(std::move(ctx), LogShipSettings::from_env()); }

}  // namespace kovra::node_agent
