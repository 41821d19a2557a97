/*
 * Compares HmacSha256 with published vectors and with OpenSSL's own HMAC over generated keys and
 * messages. A signer takes its key once, in the constructor, and is then used for many messages,
 * so the tests look mostly for state that leaks: from one message to the next, between signers of
 * different keys, between copies, and between threads. The oneShot helper is the reference because
 * it keeps nothing from call to call.
 */
#include "middleware/hmac_sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zk::middleware {
namespace {

// High four bits first and in lower case, the form the expected strings below are written in.
std::string hex(const HmacSha256::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads two digits at a time, so "0b0c" gives the bytes 0x0b and 0x0c. An odd last digit is left
// out, and std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// OpenSSL's one-shot HMAC, set up from scratch for every message.
HmacSha256::Digest oneShot(std::string_view key, std::string_view data) {
  // An empty string_view can hold a null pointer, and OpenSSL's HMAC interface may take a null key
  // to mean that no key was given. A real address with length 0 says plainly that the key is
  // empty.
  static const unsigned char kNoKey = 0;
  HmacSha256::Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
       &length);
  EXPECT_EQ(length, out.size());
  return out;
}

// Bytes that differ from one (seed, length) to the next.
std::string bytes(std::size_t length, unsigned seed) {
  // A linear congruential generator: the same arguments give the same bytes, so a failure can be
  // repeated. Unsigned arithmetic wraps by definition, and bits 16 to 23 are taken because the
  // lowest bits of such a generator repeat after a few steps.
  std::string out(length, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      // RFC 4231, test cases 1, 2, 3, 4, 6 and 7.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // The empty key and the empty message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const HmacSha256 mac(c.key);
    // Twice: the second use runs on the context the first one left.
    EXPECT_EQ(hex(mac.sign(c.data)), c.mac) << c.data;
    EXPECT_EQ(hex(mac.sign(c.data)), c.mac) << c.data;
  }
}

TEST(HmacSha256, SameAsAOneShotHmacForManyKeysAndMessages) {
  // Keys around the block size (64: longer ones are hashed first) and the
  // digest size (32), used in turns, each with messages across the lengths
  // where the padding of the last block changes (55, 56, 64...).
  std::vector<HmacSha256> macs;
  // Runs parallel to macs: keys[k] is the key that macs[k] was built from. As macs grows it also
  // moves its earlier signers to new storage, so they must survive that too.
  std::vector<std::string> keys;
  for (std::size_t length : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 200u}) {
    keys.push_back(bytes(length, static_cast<unsigned>(length) + 7));
    macs.emplace_back(keys.back());
  }
  for (unsigned round = 0; round < 3; ++round) {
    // Round 0 takes every length from 0 to 300, round 1 the even ones and round 2 the multiples of
    // 3.
    for (std::size_t length = 0; length <= 300; length += round + 1) {
      const std::string data = bytes(length, round * 1000 + static_cast<unsigned>(length));
      // Keys are the inner loop so that every signer handles a message before the first one gets
      // its next. State shared between keys would then give a wrong digest.
      for (std::size_t k = 0; k < keys.size(); ++k) {
        ASSERT_EQ(macs[k].sign(data), oneShot(keys[k], data)) << "key " << keys[k].size() << " data " << length;
      }
    }
  }
}

TEST(HmacSha256, PartsAreSignedAsTheirConcatenation) {
  const HmacSha256 mac("key");
  const std::string data = bytes(150, 3);
  // The cuts are 0, 13 and so on up to 143. The first makes the leading part empty, and the middle
  // part is empty in each call, so empty parts must add nothing to the digest.
  for (std::size_t cut = 0; cut <= data.size(); cut += 13) {
    std::string_view whole(data);
    EXPECT_EQ(mac.sign({whole.substr(0, cut), "", whole.substr(cut)}), oneShot("key", data)) << cut;
  }
}

TEST(HmacSha256, CopiesAndOtherThreadsSignTheSame) {
  const HmacSha256 original("shared key");
  const HmacSha256 copy = original;
  HmacSha256 assigned("another key");
  assigned = original;
  const auto expected = oneShot("shared key", "message");
  EXPECT_EQ(copy.sign("message"), expected);
  EXPECT_EQ(assigned.sign("message"), expected);
  // A signer is only ever copied: one moved from still signs.
  HmacSha256 source("shared key");
  const HmacSha256 moved = std::move(source);
  EXPECT_EQ(moved.sign("message"), expected);
  EXPECT_EQ(source.sign("message"), expected);  // NOLINT(bugprone-use-after-move)

  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below. Each thread counts only in
    // its own wrong[t], so no lock is needed.
    threads.emplace_back([&, t] {
      const HmacSha256 own("key of thread " + std::to_string(t));
      for (unsigned i = 0; i < 200; ++i) {
        const std::string data = bytes(i % 120, i);
        // The shared signer and the thread's own one take turns on the same data, so anything kept
        // per thread must not mix up their keys.
        if (original.sign(data) != oneShot("shared key", data)) ++wrong[t];
        if (own.sign(data) != oneShot("key of thread " + std::to_string(t), data)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zk::middleware
