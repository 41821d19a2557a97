// The TLS context from PEM text: the key forms it takes, the chain it sends,
// the errors of a wrong pair, and the ALPN choice.
#include "http/tls/tls_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/handler.hpp"
#include "http/tls/tls_test_credentials.hpp"
#include "http/tls/tls_test_server.hpp"

namespace zk::http {
namespace {

using test::Cert;
using test::Key;
using test::TlsClient;
using ::testing::ElementsAre;

boost::asio::awaitable<void> answerOk(ResponseWriter& w, Request&) { co_await respond(w, 200, "ok"); }

// Keys are slow to make: one of each kind for the whole program.
struct TestKeys {
  Key rsa = test::rsaKey();
  Key ec = test::ecKey();
  Key other_rsa = test::rsaKey();
};
const TestKeys& keys() {
  static const TestKeys k;
  return k;
}

std::string ecParametersBlock() {
  // What `openssl ecparam -genkey` writes before the key.
  return "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
}

TEST(TlsContext, AcceptsEveryPrivateKeyFormAndServesWithIt) {
  struct Case {
    const char* form;
    EVP_PKEY* key;
    std::string pem;
    std::string_view block;
  };
  const Case cases[] = {
      {"PKCS #1", keys().rsa.get(), test::traditionalPem(keys().rsa.get()), "RSA PRIVATE KEY"},
      {"PKCS #8 RSA", keys().rsa.get(), test::pkcs8Pem(keys().rsa.get()), "BEGIN PRIVATE KEY"},
      {"PKCS #8 EC", keys().ec.get(), test::pkcs8Pem(keys().ec.get()), "BEGIN PRIVATE KEY"},
      {"SEC 1", keys().ec.get(), test::traditionalPem(keys().ec.get()), "EC PRIVATE KEY"},
      {"SEC 1 after EC parameters", keys().ec.get(), ecParametersBlock() + test::traditionalPem(keys().ec.get()),
       "EC PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    ASSERT_NE(c.pem.find(c.block), std::string::npos) << c.pem;  // the form the case claims
    Cert cert = test::makeCertificate(c.key, "localhost");
    test::Credentials credentials{test::certificatePem(cert.get()), c.pem};
    ASSERT_TRUE(makeTlsContext(credentials.certificate, credentials.key));

    test::TlsTestServer server(answerOk, std::chrono::seconds(10), std::chrono::seconds(10), credentials);
    TlsClient client(server.port());
    ASSERT_TRUE(client.handshake());
    EXPECT_THAT(client.peerChain(), ElementsAre("localhost"));
  }
}

TEST(TlsContext, SendsTheWholeChainLeafFirst) {
  Cert ca = test::makeCertificate(keys().ec.get(), "Test CA", nullptr, nullptr, true);
  Cert leaf = test::makeCertificate(keys().rsa.get(), "localhost", ca.get(), keys().ec.get());
  test::Credentials credentials{test::certificatePem(leaf.get()) + test::certificatePem(ca.get()),
                                test::pkcs8Pem(keys().rsa.get())};
  test::TlsTestServer server(answerOk, std::chrono::seconds(10), std::chrono::seconds(10), credentials);
  TlsClient client(server.port());
  ASSERT_TRUE(client.handshake());
  EXPECT_THAT(client.peerChain(), ElementsAre("localhost", "Test CA"));
}

TEST(TlsContext, RefusesWhatIsNoValidPair) {
  Cert cert = test::makeCertificate(keys().rsa.get(), "localhost");
  const std::string cert_pem = test::certificatePem(cert.get());
  const std::string key_pem = test::pkcs8Pem(keys().rsa.get());
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"key of another certificate", cert_pem, test::pkcs8Pem(keys().other_rsa.get()),
       "tls: private key does not match public key"},
      {"key of another type", cert_pem, test::pkcs8Pem(keys().ec.get()), "tls: private key does not match public key"},
      {"key and certificate swapped", key_pem, cert_pem, "tls: failed to find any PEM data in certificate input"},
      {"empty certificate", "", key_pem, "tls: failed to find any PEM data in certificate input"},
      {"empty key", cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"certificate without a key", cert_pem, cert_pem, "tls: failed to find any PEM data in key input"},
  };
  for (const Case& c : cases) {
    auto context = makeTlsContext(c.certificate, c.key);
    ASSERT_FALSE(context) << c.what;
    EXPECT_EQ(context.error().message(), c.error) << c.what;
  }
}

TEST(TlsContext, RefusesDamagedOrEncryptedInput) {
  Cert cert = test::makeCertificate(keys().rsa.get(), "localhost");
  std::string cert_pem = test::certificatePem(cert.get());
  std::string damaged = cert_pem;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  damaged.erase(damaged.size() / 2 + 10, 40);

  auto bad_cert = makeTlsContext(damaged, test::pkcs8Pem(keys().rsa.get()));
  ASSERT_FALSE(bad_cert);
  EXPECT_THAT(bad_cert.error().message(), ::testing::StartsWith("tls: failed to parse certificate: "));

  auto bad_key = makeTlsContext(cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error().message(), ::testing::StartsWith("tls: failed to parse private key: "));

  // A key that needs a pass phrase fails at once instead of asking for one.
  auto encrypted = makeTlsContext(cert_pem, test::encryptedPem(keys().rsa.get()));
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message(), "tls: failed to parse private key: the key is encrypted");
}

std::vector<unsigned char> wire(std::initializer_list<std::string_view> names) {
  std::vector<unsigned char> out;
  for (auto name : names) {
    out.push_back(static_cast<unsigned char>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

TEST(TlsContext, ApplicationProtocolPrefersHttp2) {
  struct Case {
    std::vector<unsigned char> offered;
    std::optional<std::string_view> chosen;
  };
  const Case cases[] = {
      {wire({"h2", "http/1.1"}), "h2"},
      {wire({"http/1.1", "h2"}), "h2"},  // the server's preference decides
      {wire({"http/1.1"}), "http/1.1"},
      {wire({"spdy/3", "http/1.1"}), "http/1.1"},
      {wire({"h3", "spdy/3"}), std::nullopt},
      {wire({"h2c"}), std::nullopt},
      {{}, std::nullopt},
      {{5, 'h', '2'}, std::nullopt},  // a length past the end
      {{0, 2, 'h', '2'}, std::nullopt},  // an empty name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseApplicationProtocol(c.offered), c.chosen);
  }
}

}  // namespace
}  // namespace zk::http
