/*
 * Hands out named spdlog loggers that all write into one shared dist sink. init and shutdown swap
 * the real outputs (standard output and a rotating file) without touching loggers already handed
 * out. Every installed sink stamps records in UTC and writes the level in upper case through a
 * custom flag. Loggers and sinks both filter at info level. init begins with shutdown, so calling
 * it again replaces the sinks instead of adding to them.
 */
#include "support/log.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <vector>

#include "support/rotating_file_sink.h"

namespace quorvane::log {
namespace {

constexpr auto kLevel = spdlog::level::info;
constexpr char kLevelFlag = '*';
// %* expands to UpperLevelFlag's text, because make_formatter registers that class for kLevelFlag.
constexpr std::string_view kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%*] %v";

// The level in the upper-case spelling the log readers expect (spdlog's own %l is lower case).
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*time*/,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text = level_text(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }

  // spdlog clones the formatter for each sink it is given to, so each copy needs its own instance
  // of the flag.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }

 private:
  static std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARN";
      case spdlog::level::err:
      // critical shares the ERROR spelling; off and any other value fall to OFF.
      case spdlog::level::critical:
        return "ERROR";
      default:
        return "OFF";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  // Timestamps use UTC, not local time.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevelFlag>(kLevelFlag).set_pattern(std::string(kPattern));
  return formatter;
}

// Every logger writes into the one dist sink, so loggers handed out before init (or across
// init/shutdown cycles) follow whatever sinks are installed at the time of the record.
struct Registry {
  std::mutex mutex;  // guards loggers
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: code running during static destruction may still log.
  static auto* instance = [] {
    auto* r = new Registry;
    // The dist sink filters at info as well, so nothing below info reaches any installed sink.
    r->dist->set_level(kLevel);
    return r;
  }();
  return *instance;
}

std::shared_ptr<spdlog::logger> logger_named(std::string name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Asking for the same name again returns the same logger instance.
  if (const auto found = r.loggers.find(name); found != r.loggers.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.dist);
  logger->set_level(kLevel);
  // Since the flush level equals the logger level, every record that passes the filter is flushed
  // at once.
  logger->flush_on(kLevel);
  r.loggers.emplace(std::move(name), logger);
  return logger;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, std::vector<spdlog::sink_ptr>& sinks) {
  sink->set_formatter(make_formatter());
  sink->set_level(kLevel);
  sinks.push_back(std::move(sink));
}

}  // namespace

Status init(const Config& config) {
  // Flushes and removes the previous sinks first, so repeated calls never duplicate output.
  shutdown();
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) install(std::make_shared<spdlog::sinks::stdout_sink_mt>(), sinks);
  auto file = RotatingFileSink::open(RotationPolicy{.directory = config.directory,
                                                    .stem = config.stem,
                                                    .max_bytes = config.max_bytes,
                                                    .keep_rotated = config.keep_rotated});
  if (file) install(std::move(file).value(), sinks);
  // Standard output still works when the file cannot be opened.
  registry().dist->set_sinks(std::move(sinks));
  // The caller learns about the file failure after standard output, if configured, is already
  // installed.
  if (!file) return Error{file.error()};
  return ok_status();
}

void shutdown() {
  auto& dist = registry().dist;
  dist->flush();
  // Loggers stay registered and usable, but their records reach no sink until the next init.
  dist->set_sinks({});
}

std::shared_ptr<spdlog::logger> root() { return logger_named(std::string(kRootTarget)); }

std::shared_ptr<spdlog::logger> module(std::string_view name) {
  // Module loggers are named "<root target>::<name>", and a repeated name returns the cached
  // logger.
  return logger_named(fmt::format("{}::{}", kRootTarget, name));
}

}  // namespace quorvane::log
