#include "http/server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/short_string.hpp"

namespace zk::http {
namespace {

using boost::system::error_code;
namespace asio = boost::asio;

constexpr std::size_t kRecord = 16 * 1024;  // plain bytes in a full TLS record

// The write side of the connection's SSL: records are appended to the
// connection's `out` string, sent later in one go. Never refuses.
int collectWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(length));
  return length;
}

long collectControl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int collectCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* collectMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zk record collector");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, collectWrite);
    BIO_meth_set_ctrl(m, collectControl);
    BIO_meth_set_create(m, collectCreate);
    return m;
  }();
  return method;
}

// Small pieces of one write, gathered into a record; used within one call.
thread_local std::array<char, kRecord> gather_space;
// A record buffer whose records went out, kept for the thread's next write:
// busy connections take turns with it instead of each allocating and
// freeing tens of KiB per write, and waiting ones hold none.
thread_local std::string spare_records;

// What a failed SSL call means, as Asio's SSL stream reports it.
error_code failure(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_SSL) {
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
    if (saved_errno != 0) return error_code(saved_errno, boost::system::system_category());
    return asio::ssl::error::stream_truncated;
  }
  return asio::ssl::error::unexpected_result;
}

}  // namespace

TlsStream::Core::Core(next_layer_type s, SSL_CTX* context) : socket(std::move(s)) {
  ssl = SSL_new(context);
  if (ssl == nullptr) throw std::bad_alloc();
  BIO* in = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
  BIO* collector = BIO_new(collectMethod());
  if (in == nullptr || collector == nullptr) {
    BIO_free(in);
    BIO_free(collector);
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(collector, &out);
  SSL_set_bio(ssl, in, collector);
  SSL_set_accept_state(ssl);
  error_code ignored;
  socket.non_blocking(true, ignored);
}

TlsStream::Core::~Core() { SSL_free(ssl); }

TlsStream::TlsStream(next_layer_type socket, SSL_CTX* context)
    : core_(std::make_unique<Core>(std::move(socket), context)) {}

TlsStream::~TlsStream() = default;

std::size_t TlsStream::Core::encrypt(const char* data, std::size_t size) {
  auto write = [this](const char* bytes, std::size_t length) {
    if (broken || length == 0) return;
    if (out.capacity() <= kShortStringRoom) out.swap(spare_records);
    // Room for the records' headers and tags too: the string grows once.
    out.reserve(out.size() + length + (length / kRecord + 1) * 64);
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes, length, &written) != 1 || written != length) {
      int saved_errno = errno;
      broken = failure(SSL_get_error(ssl, 0), saved_errno);
      if (!broken) broken = asio::ssl::error::unexpected_result;
    }
  };
  if (data == nullptr) {
    write(gather_space.data(), gathered);
    gathered = 0;
    return 0;
  }
  std::size_t taken = size;
  if (gathered > 0 || size < kRecord) {
    std::size_t piece = std::min(size, kRecord - gathered);
    std::memcpy(gather_space.data() + gathered, data, piece);
    gathered += piece;
    data += piece;
    size -= piece;
    if (gathered < kRecord) return taken;
    write(gather_space.data(), gathered);
    gathered = 0;
  }
  if (size >= kRecord) {
    write(data, size);
  } else if (size > 0) {
    std::memcpy(gather_space.data(), data, size);
    gathered = size;
  }
  return taken;
}

bool TlsStream::Core::step(Call call, asio::mutable_buffer buffer, error_code& ec, std::size_t& n) {
  ERR_clear_error();
  errno = 0;
  int result = 0;
  n = 0;
  switch (call) {
    case Call::handshake:
      result = SSL_do_handshake(ssl);
      break;
    case Call::read:
      if (buffer.size() == 0) {
        ec = {};
        return true;
      }
      result = SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
      break;
    case Call::shutdown:
      result = SSL_shutdown(ssl);
      // 0: ours is sent, the peer's is still to come.
      if (result == 0) result = SSL_shutdown(ssl);
      break;
    case Call::write:
      break;
  }
  int saved_errno = errno;
  if (result > 0) {
    ec = {};
    return true;
  }
  int ssl_error = SSL_get_error(ssl, result);
  if (ssl_error == SSL_ERROR_WANT_READ) return false;
  n = 0;
  ec = failure(ssl_error, saved_errno);
  return true;
}

error_code TlsStream::Core::flush(bool& would_block) {
  would_block = false;
  while (out_sent < out.size()) {
    ssize_t sent = ::send(socket.native_handle(), out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
    if (sent > 0) {
      out_sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      would_block = true;
      return {};
    }
    return error_code(sent < 0 ? errno : EPIPE, boost::system::system_category());
  }
  // All out: the buffer goes back, so that a quiet connection holds none.
  out.clear();
  out_sent = 0;
  if (out.capacity() > spare_records.capacity()) out.swap(spare_records);
  std::string().swap(out);
  return {};
}

}  // namespace zk::http
