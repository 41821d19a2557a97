#include "http/h2/http2_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <array>
#include <deque>
#include <exception>

#include "common/short_string.hpp"
#include "common/thread_store.hpp"
#include "http/h2/http2_session.hpp"
#include "http/h2/http2_wakeup.hpp"
#include "http/server/connection_deadlines.hpp"
#include "http/server/connection_memory.hpp"
#include "http/server_memory.hpp"
#include "http/server/server_log.hpp"
#include "http/server/tls_stream.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Requests are small, and TLS keeps the record being read: a waiting
// connection need not hold a record's worth.
constexpr std::size_t kReadChunk = 4 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;  // frames gathered before they are written
// Handlers still running for streams the client already reset: past this
// many the connection reads nothing more until some end, so that resetting
// streams cannot pile up work (rapid reset).
constexpr std::size_t kMaxRunningHandlers = 200;
// Once the connection ends, what the peer still sends is read and dropped
// for a while (up to this long and this much) after the last frames went
// out: closing with unread bytes would send a TCP reset, which can make the
// peer's kernel drop our last frames, the GOAWAY saying why, unread.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Frames written after the peer's input ended, at most: what is ready then
// goes out, a handler streaming on does not keep the connection.
constexpr std::size_t kBatchesAfterInput = 16;
// Parked workers beyond one end once the connection has been quiet (no
// stream open, no handler running) this long. A busy client's connection is
// quiet for a moment between its rounds: workers ended then would be spawned
// again for the next round.
constexpr auto kSpareWorkerLinger = std::chrono::milliseconds(500);

// Frame batches that went out, kept by the thread for its next ones: the
// connections writing at the same time take one each, waiting ones hold
// none. A batch that starts from nothing gets room for a burst of answers at
// once: grown by doubling, it would copy its frames at every step.
constexpr std::size_t kSpareBatches = 4;
constexpr std::size_t kFirstBatchRoom = 32 * 1024;

struct SpareBatches {
  std::vector<std::string> batches;
};

void takeBatch(std::string& batch) {
  if (batch.capacity() > kShortStringRoom) return;
  auto* spare = threadStore<SpareBatches>();
  if (spare != nullptr && !spare->batches.empty()) {
    batch.swap(spare->batches.back());
    spare->batches.pop_back();
    return;
  }
  batch.reserve(kFirstBatchRoom);
}

void returnBatch(std::string& batch) {
  batch.clear();
  auto* spare = threadStore<SpareBatches>();
  if (spare != nullptr && spare->batches.size() < kSpareBatches && batch.capacity() > kShortStringRoom &&
      batch.capacity() <= 2 * kWriteBatch) {
    spare->batches.push_back(std::move(batch));
  }
  std::string().swap(batch);
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// "OPTIONS *" asks about the server itself: it answers with nothing.
asio::awaitable<void> answerServerOptions(ResponseWriter& w) {
  w.headers().set("Content-Length", "0");
  co_await w.write_head(200);
}

asio::awaitable<void> answerRefusal(ResponseWriter& w, const Http2Refusal& refusal) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  co_await respond(w, refusal.status, refusal.body);
}

template <class Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
 public:
  Http2Connection(Stream stream, std::shared_ptr<const ConnectionSettings> settings, std::string remote_address,
                  bool tls)
      : stream_(std::move(stream)),
        settings_(settings),
        deadlines_(stream_.get_executor()),
        writer_wakeup_(stream_.get_executor()),
        reader_wakeup_(stream_.get_executor()),
        sweep_timer_(stream_.get_executor()),
        linger_timer_(stream_.get_executor()),
        session_(std::move(settings), std::move(remote_address), tls, stream_.get_executor(),
                 Http2Session::Events{
                     [this](std::shared_ptr<Http2Stream> s) { startHandler(std::move(s)); },
                     [this] { writer_wakeup_.wake(); },
                     [this](Clock::time_point when) {
                       if (when < sweep_due_) sweep_timer_.cancel();
                     },
                 }),
        in_(kReadChunk) {}

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    auto executor = stream_.get_executor();
    asio::co_spawn(executor, deadlines_.watch(self, [this] { cancelIo(); }), asio::detached);
    asio::co_spawn(executor, sweep(self), asio::detached);
    asio::co_spawn(executor, readFrames(self), asio::detached);
    try {
      co_await writeFrames();
    } catch (const std::exception&) {
      write_failed_ = true;
    }
    closing_ = true;
    deadlines_.stop();
    sweep_timer_.cancel();
    reader_wakeup_.wake();
    session_.abandon();
    // Parked workers end (a worker in a handler ends once it is back).
    for (ParkedWorker* worker : std::exchange(parked_, {})) worker->wakeup.wake();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    if (write_failed_ || deadlines_.writeExpired()) {
      // What a stalled reader has not taken would otherwise stay queued in
      // the kernel: reset instead.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else if (!read_done_) {
      // Our last frames are out: the peer sees the end of the stream after
      // them, and gets a moment to stop sending.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      linger_timer_.expires_after(kLingerTime);
      linger_timer_.async_wait([this, self](error_code ec) {
        if (!ec) cancelIo();
      });
      while (!read_done_) co_await writer_wakeup_.wait();
      linger_timer_.cancel();
    }
    socket.close(ignored);
  }

 private:
  // Handlers run on the connection's workers: coroutines that take the
  // streams waiting in ready_ one after another, and park when none is left.
  // A handler that answers without waiting (a file from the cache) costs no
  // coroutine of its own; one that waits (a relayed call) keeps its worker,
  // and the streams behind it go to another one, woken or spawned.
  void startHandler(std::shared_ptr<Http2Stream> stream) {
    ++running_handlers_;
    quiet_since_ = Clock::time_point::max();
    ready_.push_back(std::move(stream));
    if (!worker_called_) callWorker();
  }

  // Wakes a parked worker, or spawns one when every worker is in a handler.
  // Until it runs, the streams that come next wait for it too.
  void callWorker() {
    worker_called_ = true;
    if (!parked_.empty()) {
      ParkedWorker* worker = parked_.back();
      parked_.pop_back();
      worker->wakeup.wake();
      return;
    }
    asio::co_spawn(stream_.get_executor(), work(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> work(std::shared_ptr<Http2Connection> self) {
    (void)self;
    ParkedWorker me(stream_.get_executor());
    for (;;) {
      worker_called_ = false;  // this one runs: it sees every stream ready now
      while (!ready_.empty()) {
        std::shared_ptr<Http2Stream> stream = std::move(ready_.front());
        ready_.pop_front();
        // The handler may wait, and new streams then need another worker.
        worker_called_ = false;
        if (!ready_.empty() && !rescue_posted_) {
          // So may the streams behind this one: once this worker waits (or
          // is done), they are looked at again.
          rescue_posted_ = true;
          asio::post(stream_.get_executor(), [this, self] {
            rescue_posted_ = false;
            if (!ready_.empty() && !worker_called_) callWorker();
          });
        }
        // The handler runs in this frame: a coroutine of its own would cost
        // an allocation per stream.
        std::exception_ptr failure;
        try {
          Request& request = stream->request();
          ResponseWriter& writer = stream->writer();
          if (stream->refusal()) {
            co_await answerRefusal(writer, *stream->refusal());
          } else if (request.method == "OPTIONS" && request.target == "*") {
            co_await answerServerOptions(writer);
          } else {
            co_await settings_->handler(writer, request);
          }
        } catch (...) {
          failure = std::current_exception();
        }
        handlerReturned(*stream, failure);
      }
      if (closing_) co_return;
      parked_.push_back(&me);
      noteQuiet();
      co_await me.wakeup.wait();
      // Woken for another reason than a call (a wait may end early): then
      // not parked any more either.
      std::erase(parked_, &me);
      if (me.retire) co_return;
    }
  }

  // Notes when the connection goes quiet with spare workers parked; the
  // sweep ends them once it has stayed quiet for kSpareWorkerLinger.
  void noteQuiet() {
    if (parked_.size() <= 1 || running_handlers_ > 0 || session_.openStreams() > 0 ||
        quiet_since_ != Clock::time_point::max()) {
      return;
    }
    quiet_since_ = Clock::now();
    if (quiet_since_ + kSpareWorkerLinger < sweep_due_) sweep_timer_.cancel();
  }

  // One parked worker is enough for what comes next: the others end and
  // give their frames back.
  void retireSpareWorkers() {
    quiet_since_ = Clock::time_point::max();
    if (parked_.size() <= 1) return;
    ParkedWorker* kept = parked_.back();
    parked_.pop_back();
    for (ParkedWorker* other : std::exchange(parked_, {kept})) {
      other->retire = true;
      other->wakeup.wake();
    }
  }

  void handlerReturned(Http2Stream& stream, const std::exception_ptr& failure) {
    if (failure) {
      if (stream.recoverFrom(failure)) {
        logServerError("http2: exception serving " + session_.remoteAddress() + ": " + describe(failure));
      }
    } else {
      stream.finish();
    }
    --running_handlers_;
    reader_wakeup_.wake();
  }

  asio::awaitable<void> readFrames(std::shared_ptr<Http2Connection> self) {
    (void)self;
    std::size_t dropped = 0;
    for (;;) {
      while (running_handlers_ >= kMaxRunningHandlers && !closing_ && !input_ended_) co_await reader_wakeup_.wait();
      error_code ec;
      std::size_t n = co_await stream_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (input_ended_ || closing_) {
        // The session takes nothing more: read only so that the close
        // does not reset the connection under our last frames.
        dropped += n;
        if (dropped > kLingerBytes) break;
        continue;
      }
      if (!session_.receive(std::span<const std::uint8_t>(in_.data(), n)) || session_.finished()) {
        input_ended_ = true;
        writer_wakeup_.wake();
      }
    }
    input_ended_ = true;
    read_done_ = true;
    writer_wakeup_.wake();
  }

  asio::awaitable<void> writeFrames() {
    std::size_t batches_after_input = 0;
    for (;;) {
      takeBatch(out_);
      bool usable = session_.produce(out_, kWriteBatch);
      out_held_.set(out_.capacity());
      if (!out_.empty()) {
        deadlines_.setWriteDeadline(ConnectionDeadlines::after(settings_->write_timeout));
        auto pending = deadlines_.beginWrite();
        error_code ec;
        co_await asio::async_write(stream_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, ec));
        out_.clear();
        if (out_.capacity() > kWriteBatch * 2) out_.shrink_to_fit();
        out_held_.set(out_.capacity());
        if (ec) {
          write_failed_ = true;
          co_return;
        }
        // A GOAWAY may wait behind what was just written: the loop ends
        // only once nothing more is ready.
        if (!usable) co_return;
        if (input_ended_ && ++batches_after_input > kBatchesAfterInput) co_return;
        continue;  // more may be ready
      }
      if (!usable || input_ended_ || session_.finished()) co_return;
      returnBatch(out_);
      out_held_.set(0);
      noteQuiet();
      co_await writer_wakeup_.wait();
    }
  }

  asio::awaitable<void> sweep(std::shared_ptr<Http2Connection> self) {
    (void)self;
    while (!closing_) {
      const Clock::time_point now = Clock::now();
      sweep_due_ = session_.expire(now);
      if (quiet_since_ != Clock::time_point::max()) {
        if (now - quiet_since_ >= kSpareWorkerLinger) {
          retireSpareWorkers();
        } else {
          sweep_due_ = std::min(sweep_due_, quiet_since_ + kSpareWorkerLinger);
        }
      }
      sweep_timer_.expires_at(sweep_due_);
      error_code ignored;
      co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  void cancelIo() {
    error_code ignored;
    beast::get_lowest_layer(stream_).cancel(ignored);
  }

  Stream stream_;
  std::shared_ptr<const ConnectionSettings> settings_;
  ConnectionDeadlines deadlines_;
  Http2Wakeup writer_wakeup_;
  Http2Wakeup reader_wakeup_;
  asio::steady_timer sweep_timer_;
  asio::steady_timer linger_timer_;
  Clock::time_point sweep_due_ = Clock::time_point::min();
  Http2Session session_;
  std::vector<std::uint8_t> in_;
  std::string out_;
  ServerMemory::Charge out_held_;  // out_, in the process-wide budget
  std::size_t running_handlers_ = 0;  // started (or waiting in ready_) and not yet returned
  std::deque<std::shared_ptr<Http2Stream>> ready_;  // streams whose handler is to run
  struct ParkedWorker {
    explicit ParkedWorker(const asio::any_io_executor& executor) : wakeup(executor) {}
    Http2Wakeup wakeup;
    bool retire = false;  // woken to end, not to work
  };
  std::vector<ParkedWorker*> parked_;  // workers waiting for streams
  // Since when the connection has been quiet with spare workers parked
  // (Clock::time_point::max(): not quiet, or nothing to end).
  Clock::time_point quiet_since_ = Clock::time_point::max();
  bool worker_called_ = false;  // a worker woken or spawned has not run yet
  bool rescue_posted_ = false;
  bool input_ended_ = false;  // the session takes no more input
  bool read_done_ = false;    // nor does the connection read any more
  bool write_failed_ = false;
  bool closing_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serveHttp2(Stream stream, std::shared_ptr<const ConnectionSettings> settings,
                                 std::string remote_address, bool tls) {
  auto connection = makeConnection<Http2Connection<Stream>>(std::move(stream), std::move(settings),
                                                            std::move(remote_address), tls);
  co_await connection->run();
}

template asio::awaitable<void> serveHttp2<TlsStream>(TlsStream, std::shared_ptr<const ConnectionSettings>, std::string,
                                                    bool);

}  // namespace zk::http
