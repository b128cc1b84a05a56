#include "kovra/tracing/tracing.h"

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
  Subscriber(Filter filter, bool text, bool color_text = true) : filter_(std::move(filter)), text_(text) {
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

}  // namespace

void init(std::string_view default_directive, const std::vector<std::string>& extra_directives) {
  std::lock_guard lock(g_init_mu);
  if (g_subscriber.load() != nullptr) throw std::logic_error("Unable to install global subscriber");

  std::optional<Filter> filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) filter = Filter::parse_strict(env);
  if (!filter) filter = Filter::parse_lenient(default_directive, Level::Error);
  for (const auto& extra : extra_directives) {
    if (auto d = Filter::parse_directive(extra)) filter->add(std::move(*d));
  }
  bool text = ::isatty(STDERR_FILENO) == 1;
  // Deliberately never freed: events may be emitted from any thread until the process exits.
  g_subscriber.store(new Subscriber(std::move(*filter), text));
}

void init_stor_node() {
  std::lock_guard lock(g_init_mu);
  if (g_subscriber.load() != nullptr) throw std::logic_error("Unable to install global subscriber");

  Filter filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) {
    std::string_view text(env);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      auto part = text.substr(start, end - start);
      if (auto d = Filter::parse_directive(part)) {
        filter.add(std::move(*d));
      } else if (part.find_first_not_of(" \t") != std::string_view::npos) {
        fmt::print(stderr, "ignoring invalid log filter directive '{}'\n", part);
      }
      start = end + 1;
    }
  }
  if (filter.empty()) filter.add({"", static_cast<int>(Level::Error)});
  const char* no_color = std::getenv("NO_COLOR");
  bool color = no_color == nullptr || *no_color == '\0';
  bool text = ::isatty(STDERR_FILENO) == 1;
  g_subscriber.store(new Subscriber(std::move(filter), text, color));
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
