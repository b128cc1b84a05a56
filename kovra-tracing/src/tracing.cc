#include "kovra/tracing/tracing.h"

#include <grpc/support/log.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/tracing/filter.h"

namespace kovra::tracing {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

spdlog::level::level_enum spd_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Writes the level as "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
}

// Text values are written plainly unless they would break the line or the key=value shape.
void append_text_value(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          bool plain = !x.empty() && x.find_first_of(" \t\r\n\"=") == std::string::npos;
          out += plain ? x : nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

class Subscriber {
 public:
  Subscriber(Filter filter, bool text, bool color_text) : filter_(std::move(filter)), text_(text) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (text_) {
      auto color = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color_text ? spdlog::color_mode::always
                                                                                    : spdlog::color_mode::never);
      auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
      formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
      color->set_formatter(std::move(formatter));
      sink = color;
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      sink->set_pattern("%v");
    }
    logger_ = std::make_shared<spdlog::logger>("kovra", std::move(sink));
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
  }

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (text_) {
      std::string line = fmt::format("{}: ", target);
      for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
      for (const auto& f : fields) {
        line += ' ';
        line += f.name();
        line += '=';
        append_text_value(line, f.value());
      }
      logger_->log(spd_level(level), "{}", line);
      return;
    }
    nlohmann::ordered_json j;
    j["timestamp"] = timestamp();
    j["level"] = level_name(level);
    auto& fs = j["fields"];
    fs["message"] = message;
    for (const auto& f : fields) {
      std::visit([&](const auto& x) { fs[std::string(f.name())] = x; }, f.value());
    }
    j["target"] = target;
    logger_->log(spd_level(level), "{}", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  Filter filter_;
  bool text_;
  std::shared_ptr<spdlog::logger> logger_;
};

std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_init_mu;

constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
constexpr std::string_view kOwnTarget = "kovra_tracing";
// The gRPC library's own records arrive under this target, all at TRACE: the daemons report in
// their own words every failure that matters, and SPDLOG_LEVEL=grpc=trace shows the library's.
constexpr std::string_view kGrpcTarget = "grpc";

std::string_view severity_name(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG: return "DEBUG";
    case GPR_LOG_SEVERITY_INFO: return "INFO";
    case GPR_LOG_SEVERITY_ERROR: return "ERROR";
  }
  return "ERROR";
}

void grpc_record(gpr_log_func_args* args) {
  event(Level::Trace, kGrpcTarget, args->message != nullptr ? args->message : "",
        {{"severity", severity_name(args->severity)}, {"file", args->file != nullptr ? args->file : ""},
         {"line", args->line}});
}

// The non-empty value of SPDLOG_LEVEL; an empty one asks for nothing.
std::optional<std::string_view> filter_variable() {
  const char* env = std::getenv(kFilterVariable.data());
  if (env == nullptr || std::string_view(env).find_first_not_of(" \t,") == std::string_view::npos) return std::nullopt;
  return std::string_view(env);
}

// Installs the subscriber: text lines when standard output, where the log goes, is a terminal
// (coloured unless NO_COLOR is set to a non-empty value), else one JSON object per line. Then
// warns once about every unknown directive (whatever the filter: the warning is about the filter
// itself) and routes the gRPC library's records into the log.
void install(Filter filter, const std::vector<std::string>& unknown, std::string_view applies) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool text = ::isatty(STDOUT_FILENO) == 1;
  const bool color = text && (no_color == nullptr || *no_color == '\0');
  const bool grpc_detail = filter.enabled(Level::Trace, kGrpcTarget);
  // Deliberately never freed: events may be emitted from any thread until the process exits.
  auto* subscriber = new Subscriber(std::move(filter), text, color);
  g_subscriber.store(subscriber);
  for (const auto& part : unknown) {
    subscriber->write(Level::Warn, kOwnTarget, "unknown log filter directive ignored",
                      {{"variable", kFilterVariable}, {"directive", part}, {"filter", applies}});
  }
  // The library keeps its records below ERROR to itself unless they are wanted here.
  gpr_set_log_verbosity(grpc_detail ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(grpc_record);
}

}  // namespace

void init(std::string_view default_directive, const std::vector<std::string>& extra_directives) {
  std::lock_guard lock(g_init_mu);
  if (g_subscriber.load() != nullptr) throw std::logic_error("Unable to install global subscriber");

  // The variable applies only when every directive in it parses; otherwise the default does.
  std::optional<Filter> filter;
  std::vector<std::string> unknown;
  if (auto env = filter_variable()) {
    auto parsed = Filter::parse(*env);
    if (parsed.unknown.empty()) {
      filter = std::move(parsed.filter);
    } else {
      unknown = std::move(parsed.unknown);
    }
  }
  std::string applies = filter ? std::string(*filter_variable()) : std::string(default_directive);
  if (!filter) filter = Filter::parse_lenient(default_directive, Level::Error);
  for (const auto& extra : extra_directives) {
    if (auto d = Filter::parse_directive(extra)) filter->add(std::move(*d));
  }
  install(std::move(*filter), unknown, applies);
}

void init_stor_node() {
  std::lock_guard lock(g_init_mu);
  if (g_subscriber.load() != nullptr) throw std::logic_error("Unable to install global subscriber");

  // Each directive that parses applies; the others are skipped.
  Filter::Parsed parsed;
  if (auto env = filter_variable()) parsed = Filter::parse(*env);
  std::string applies;
  for (const auto& part : parsed.known) applies += (applies.empty() ? "" : ",") + part;
  if (parsed.filter.empty()) {
    parsed.filter.add({"", static_cast<int>(Level::Error)});
    applies = "error";
  }
  install(std::move(parsed.filter), parsed.unknown, applies);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  s->write(level, target, message, fields);
}

}  // namespace kovra::tracing
