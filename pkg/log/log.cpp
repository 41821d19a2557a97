#include "pkg/log/log.hpp"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "pkg/log/queued_writer.hpp"
#include "pkg/log/writer.hpp"

namespace zk::pkg::log {
namespace {

constexpr std::size_t kDebugQueueCapacity = 512;
constexpr std::size_t kOtherQueueCapacity = 128;

// The process-wide state: level, timestamp switch, one writer and one queue
// per level. It is never destroyed, so a line logged during exit still finds
// its writer; the queues are written out at exit by `Flusher` below.
struct Facility {
  std::shared_mutex level_lock;
  Level level = kInfo;
  std::shared_mutex timestamp_lock;
  bool timestamp = true;

  LineWriter debug_writer{"DEBUG ", STDOUT_FILENO};
  LineWriter info_writer{"INFO ", STDOUT_FILENO};
  LineWriter warning_writer{"WARNING ", STDOUT_FILENO};
  LineWriter error_writer{"ERROR ", STDOUT_FILENO};

  QueuedWriter debug_queue{debug_writer, kDebugQueueCapacity};
  QueuedWriter info_queue{info_writer, kOtherQueueCapacity};
  QueuedWriter warning_queue{warning_writer, kOtherQueueCapacity};
  QueuedWriter error_queue{error_writer, kOtherQueueCapacity};

  LineWriter& writerFor(Level level) {
    if (level >= kDebug) return debug_writer;
    if (level == kInfo) return info_writer;
    if (level == kWarning) return warning_writer;
    return error_writer;
  }
  QueuedWriter& queueFor(Level level) {
    if (level >= kDebug) return debug_queue;
    if (level == kInfo) return info_queue;
    if (level == kWarning) return warning_queue;
    return error_queue;
  }
};

Facility& facility() {
  static Facility* const instance = new Facility();  // NOLINT: intentionally never freed
  return *instance;
}

// Created at program start, before the application's own start-up runs; its
// destruction at exit writes out whatever is still queued.
struct Flusher {
  Flusher() { facility(); }
  ~Flusher() {
    Facility& f = facility();
    for (QueuedWriter* q : {&f.debug_queue, &f.info_queue, &f.warning_queue, &f.error_queue}) q->stop();
  }
};
const Flusher flusher;

}  // namespace

Level GetLogLevel() {
  Facility& f = facility();
  std::shared_lock lock(f.level_lock);
  return f.level;
}

bool GetLogTimestamp() {
  Facility& f = facility();
  std::shared_lock lock(f.timestamp_lock);
  return f.timestamp;
}

namespace detail {

std::string parseMsgf(Level level, std::string message, const std::source_location& where) {
  std::optional<Clock::time_point> stamped;
  if (GetLogTimestamp()) stamped = Clock::now();
  return composeMessage(level, std::move(message), where, stamped);
}

void writeNow(Level level, std::string_view text) { facility().writerFor(level).write(text); }

void enqueue(Level level, std::string text) { facility().queueFor(level).put(std::move(text)); }

}  // namespace detail
}  // namespace zk::pkg::log
