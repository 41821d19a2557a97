// The server's TLS stream on its own: what a write puts on the wire (records
// of gathered pieces, bytes in order), and what a connection keeps while it
// waits.
#include "http/server/tls_stream.hpp"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>
#include <vector>

#include "http/tls/tls_context.hpp"
#include "http/tls/tls_test_credentials.hpp"

namespace zk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// A client that sees the raw records before it decrypts them.
class RecordClient {
 public:
  explicit RecordClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    out_ = out;
    SSL_set_bio(ssl_, in_, out);
    SSL_set_connect_state(ssl_);
  }
  ~RecordClient() {
    dropTls();
    ::close(fd_);
  }
  // Frees the client's TLS state; the connection stays open.
  void dropTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    std::string().swap(raw_);
    std::vector<std::size_t>().swap(records_);
  }

  bool handshake() {
    for (int i = 0; i < 100; ++i) {
      int r = SSL_do_handshake(ssl_);
      sendPending();
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
    return false;
  }
  void write(std::string_view data) {
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    sendPending();
  }
  // Reads until `n` plain bytes arrived; the sizes of the application data
  // records they came in are in records().
  std::string read(std::size_t n) {
    std::string plain;
    char buf[16384];
    while (plain.size() < n) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        plain.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) break;
    }
    return plain;
  }
  const std::vector<std::size_t>& records() const { return records_; }
  void forgetRecords() { records_.clear(); }

 private:
  void sendPending() {
    char buf[16384];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) {
      if (::send(fd_, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) throw std::runtime_error("send");
    }
  }
  // Raw bytes from the socket, split into records on the way in.
  bool receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<std::size_t>(n));
    while (raw_.size() >= 5) {
      std::size_t length = (static_cast<unsigned char>(raw_[3]) << 8) | static_cast<unsigned char>(raw_[4]);
      if (raw_.size() < 5 + length) break;
      if (raw_[0] == 23 && SSL_is_init_finished(ssl_)) records_.push_back(length);
      BIO_write(in_, raw_.data(), static_cast<int>(5 + length));
      raw_.erase(0, 5 + length);
    }
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  int fd_;
  std::string raw_;
  std::vector<std::size_t> records_;
};

// TLS connections accepted on a thread of their own, each served by `serve`.
class Acceptor {
 public:
  using Serve = std::function<asio::awaitable<void>(TlsStream&)>;

  explicit Acceptor(Serve serve) : serve_(std::move(serve)) {
    auto context = makeTlsContext(test::localhostCredentials().certificate, test::localhostCredentials().key);
    if (!context) throw std::runtime_error(context.error().message());
    context_ = context.value();
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Acceptor() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Runs `f` on the server's thread.
  template <class F>
  auto onServer(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serveOne(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serveOne(tcp::socket socket) {
    auto stream = std::make_unique<TlsStream>(std::move(socket), context_->native_handle());
    error_code ec;
    co_await stream->async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve_(*stream);
  }

  Serve serve_;
  std::shared_ptr<asio::ssl::context> context_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// Reads a one-line order ("<n>\n" or "seq\n") and answers it, until the
// client goes.
asio::awaitable<void> answerOrders(TlsStream& stream) {
  for (;;) {
    std::array<char, 64> order{};
    error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(order), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string text(order.data(), n);
    if (text == "seq\n") {
      // A response head and a small body in one write.
      std::string head = pattern(300, 1), body = pattern(10000, 2);
      std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
      co_await asio::async_write(stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      std::string body = pattern(std::stoul(text), 3);
      co_await asio::async_write(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
  }
}

TEST(TlsStream, WritesGatherSmallPiecesAndKeepTheBytesInOrder) {
  Acceptor server(answerOrders);
  RecordClient client(server.port());
  ASSERT_TRUE(client.handshake());
  // (After the session tickets.)
  client.write("1\n");
  ASSERT_EQ(client.read(1).size(), 1u);
  client.forgetRecords();

  client.write("seq\n");
  EXPECT_EQ(client.read(10300), pattern(300, 1) + pattern(10000, 2));
  // Head and body: one record, not one per piece.
  EXPECT_EQ(client.records(), std::vector<std::size_t>({10300 + 17}));

  client.forgetRecords();
  client.write("300000\n");
  EXPECT_EQ(client.read(300000), pattern(300000, 3));
  // Full records but for the last of each 64 KiB write.
  std::size_t records = 0, plain = 0;
  for (std::size_t length : client.records()) {
    ++records;
    plain += length - 17;
    EXPECT_LE(length - 17, 16384u);
  }
  EXPECT_EQ(plain, 300000u);
  EXPECT_LE(records, 300000 / 16384 + 1 + 300000 / TlsStream::kWriteLimit + 1);
}

TEST(TlsStream, WaitingConnectionKeepsNoBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's, whose counts this reads";
#endif
  Acceptor server(answerOrders);
  constexpr std::size_t kConnections = 40;
  // Two connections make what the threads make once.
  std::vector<std::unique_ptr<RecordClient>> clients;
  auto connect = [&] {
    auto client = std::make_unique<RecordClient>(server.port());
    ASSERT_TRUE(client->handshake());
    client->write("50000\n");
    ASSERT_EQ(client->read(50000).size(), 50000u);
    // The client's TLS state goes (it is in this process too), its
    // connection stays: the server waits for its next order.
    client->dropTls();
    clients.push_back(std::move(client));
  };
  for (int i = 0; i < 2; ++i) connect();
  auto settledHeap = [&] {
    // Until the server has gone back to waiting on every connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return server.onServer([] { return mallinfo2().uordblks; });
  };
  std::size_t before = settledHeap();
  for (std::size_t i = 0; i < kConnections; ++i) connect();
  std::size_t after = settledHeap();
  std::size_t each = after > before ? (after - before) / kConnections : 0;
  // The session state and the connection's own objects; a pair of 17 KiB
  // record buffers alone would be past this.
  EXPECT_LT(each, 24u * 1024) << "bytes per waiting connection";
  RecordProperty("heap_bytes_per_waiting_connection", static_cast<int>(each));
}

}  // namespace
}  // namespace zk::http
