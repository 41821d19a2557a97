#pragma once
// The server's side of one TLS connection on a TCP socket, as an Asio
// stream (async_read_some, async_write_some, the handshake and the
// close_notify).
//
// OpenSSL reads the socket itself, and writes its records into one buffer
// that goes out in one send: a write of several frames or of a head and its
// body becomes one system call however many TLS records it takes, and the
// bytes are copied once on their way (no pair of 17 KiB staging buffers per
// connection in between). Between writes the connection holds no buffer:
// with OpenSSL's released buffers, an idle connection keeps only its session
// state.
//
// Reads and writes may be pending at the same time (one of each); all
// operations run on the socket's executor.

#include <openssl/ssl.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace zk::http {

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type;
  using executor_type = next_layer_type::executor_type;

  // A connection accepted on `socket`, to be served with `context`.
  TlsStream(next_layer_type socket, SSL_CTX* context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream();

  executor_type get_executor() { return core_->socket.get_executor(); }
  next_layer_type& next_layer() { return core_->socket; }
  lowest_layer_type& lowest_layer() { return core_->socket; }
  SSL* native_handle() { return core_->ssl; }

  // The server's handshake. Signature: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return start<void(boost::system::error_code)>(Call::handshake, boost::asio::mutable_buffer(),
                                                   std::forward<Token>(token));
  }
  // Signature: void(error_code, std::size_t). The peer's close_notify reads
  // as boost::asio::error::eof, its end of the stream without one as
  // boost::asio::ssl::error::stream_truncated.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return start<void(boost::system::error_code, std::size_t)>(Call::read, first, std::forward<Token>(token));
  }
  // Writes the buffers, up to kWriteLimit bytes of them, as few records as
  // they take: small buffers are gathered into one record. Signature:
  // void(error_code, std::size_t).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::size_t taken = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && taken < kWriteLimit; ++it) {
      boost::asio::const_buffer piece(*it);
      taken += core_->encrypt(static_cast<const char*>(piece.data()), std::min(piece.size(), kWriteLimit - taken));
    }
    taken += core_->encrypt(nullptr, 0);  // what was gathered
    return start<void(boost::system::error_code, std::size_t)>(Call::write, boost::asio::mutable_buffer(nullptr, taken),
                                                               std::forward<Token>(token));
  }
  // Sends our close_notify (and, unless SSL_RECEIVED_SHUTDOWN is set, waits
  // for the peer's). Signature: void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(boost::system::error_code)>(Call::shutdown, boost::asio::mutable_buffer(),
                                                  std::forward<Token>(token));
  }

  // Plain bytes taken by one async_write_some at most.
  static constexpr std::size_t kWriteLimit = 64 * 1024;

 private:
  enum class Call { handshake, read, write, shutdown };

  struct Core {
    Core(next_layer_type s, SSL_CTX* context);
    ~Core();
    // Encrypts `size` plain bytes into records; pieces smaller than a
    // record wait for more to fill one. A null `data` encrypts what waits.
    // Returns the bytes taken.
    std::size_t encrypt(const char* data, std::size_t size);
    // One step of `call`: true when it is over (`ec`, `n` set); false when
    // it waits for the socket to be readable.
    bool step(Call call, boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& n);
    // Sends what records wait; `would_block` when the socket takes no more.
    boost::system::error_code flush(bool& would_block);
    bool pending() const { return out_sent < out.size(); }

    next_layer_type socket;
    SSL* ssl = nullptr;
    std::string out;            // records to send
    std::size_t out_sent = 0;   // of which already sent
    std::size_t gathered = 0;   // small plain pieces waiting for more (in a buffer of the thread's)
    bool flushing = false;      // an operation sends `out`
    boost::system::error_code broken;  // records were lost: later operations fail
  };

  template <bool kWithSize>
  struct Operation {
    Operation(Core* c, Call what, boost::asio::mutable_buffer b) : core(c), call(what), buffer(b) {}

    Core* core;
    Call call;
    boost::asio::mutable_buffer buffer;
    bool suspended = false;   // waited at least once: completing now is not inline
    bool wants_read = false;  // the SSL call waits for the peer's bytes
    bool over = false;        // the SSL call is over, the result waits for the flush
    bool owns_flush = false;
    bool posted = false;
    boost::system::error_code result;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (posted) return finish(self);
      if (ec) {
        // A wait ended: cancelled, or the socket failed.
        if (owns_flush) owns_flush = core->flushing = false;
        if (!over || (call == Call::write && core->pending())) {
          result = ec;
          n = 0;
        }
        return complete(self);
      }
      for (;;) {
        if (core->pending() && (owns_flush || !core->flushing)) {
          owns_flush = core->flushing = true;
          bool would_block = false;
          boost::system::error_code failed = core->flush(would_block);
          if (!failed && would_block) return wait(self, next_layer_type::wait_write);
          owns_flush = core->flushing = false;
          if (failed) {
            core->broken = failed;
            result = failed;
            n = 0;
            return complete(self);
          }
        }
        if (over) {
          // A write is done once its records are out, which another
          // operation may be sending.
          if (call == Call::write && core->pending() && !result) return wait(self, next_layer_type::wait_write);
          return complete(self);
        }
        if (wants_read) {
          wants_read = false;
          return wait(self, next_layer_type::wait_read);
        }
        if (core->broken) {
          result = core->broken;
          n = 0;
          over = true;
        } else if (call == Call::write) {
          n = buffer.size();  // encrypted when the write began
          over = true;
        } else {
          over = core->step(call, buffer, result, n);
          wants_read = !over;
        }
      }
    }

    template <class Self>
    void wait(Self& self, next_layer_type::wait_type what) {
      suspended = true;
      core->socket.async_wait(what, std::move(self));
    }

    template <class Self>
    void complete(Self& self) {
      if (!suspended) {
        // Completing inside the initiating call would run the caller's
        // continuation before its initiation returns.
        posted = true;
        boost::asio::post(core->socket.get_executor(), std::move(self));
        return;
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (kWithSize) {
        self.complete(result, n);
      } else {
        self.complete(result);
      }
    }
  };

  template <class Signature, class Token>
  auto start(Call call, boost::asio::mutable_buffer buffer, Token&& token) {
    constexpr bool kWithSize = !std::is_same_v<Signature, void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Operation<kWithSize>(core_.get(), call, buffer), token,
                                                        core_->socket);
  }

  std::unique_ptr<Core> core_;
};

}  // namespace zk::http
