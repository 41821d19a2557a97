#pragma once
// One request, whatever the protocol it arrived on.

#include <any>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "http/client_gone.hpp"
#include "http/headers.hpp"

namespace zk::http {

// The request body, streamed. Connections implement it; a layer that must
// look at the body first can put a reader in front that replays what it read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 at the end of the body. Throws
  // boost::system::system_error when the connection fails or times out.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
  // The declared length, when the client declared one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The caller keeps `bytes` more of the body in memory (it reads the body
  // whole). A connection that bounds what its peer may make the server hold
  // counts them, and throws like read_some when they do not fit; with one
  // request at a time the caller's own limit is bound enough.
  virtual void hold(std::size_t bytes) { (void)bytes; }
};

// Reads the whole body; absent when it is longer than `limit` (what was read
// is then in `partial`, when given). What it keeps is declared to the reader
// (BodyReader::hold).
boost::asio::awaitable<std::optional<std::string>> readAll(BodyReader& body, std::size_t limit,
                                                           std::string* partial = nullptr);

// Typed per-request values that layers set for inner layers. A request
// carries a few at most: they are kept in a short list searched in order,
// which costs less than hashing a type's name; a cleared list keeps its room.
// What get() returns points into the list: it holds until the next set().
class Attributes {
 public:
  template <typename T>
  void set(T value) {
    for (Entry& e : values_) {
      if (e.type == typeid(T)) {
        e.value = std::move(value);
        return;
      }
    }
    values_.push_back(Entry{typeid(T), std::move(value)});
  }
  template <typename T>
  const T* get() const {
    for (const Entry& e : values_) {
      if (e.type == typeid(T)) return std::any_cast<T>(&e.value);
    }
    return nullptr;
  }
  void clear() { values_.clear(); }

 private:
  struct Entry {
    std::type_index type;
    std::any value;
  };
  std::vector<Entry> values_;
};

enum class Protocol { HTTP10, HTTP11, HTTP2 };

struct Request {
  std::string method;      // as received, e.g. "GET"
  std::string target;      // the request target as received
  std::string scheme;      // "http" or "https" when the target was absolute, else empty
  std::string authority;   // host[:port] when the target was absolute, else empty
  std::string path;        // the decoded URL path
  std::string raw_path;    // the path as received (still percent-encoded)
  std::string raw_query;   // after "?", without it
  bool has_query = false;  // whether the target had a "?"
  std::string host;        // the Host header, or the authority of an absolute target / :authority
  Headers headers;
  BodyReader* body = nullptr;  // never null while a handler runs
  std::string remote_address;  // "ip:port" of the peer
  bool tls = false;
  Protocol protocol = Protocol::HTTP11;
  std::shared_ptr<ClientGone> client_gone;  // signalled by the connection when the client leaves; may be null
  Attributes attributes;
};

}  // namespace zk::http
