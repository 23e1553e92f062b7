#include "support/support.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tavrel::testsupport {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::abort();
}

std::string tmpRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) die("generating a key failed");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die(std::string("adding extension ") + value);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavrel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (!issuer) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(c, iss, NID_subject_key_identifier, "hash");
    addExt(c, iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256())) die("signing a certificate failed");
  return c;
}

void writeCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || !PEM_write_X509(f, c)) die("writing " + path);
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || !PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr)) die("writing " + path);
  std::fclose(f);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = tmpRoot() + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) die("mkdtemp " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

TestCerts MakeTestCerts(const std::string& dir) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Tavrel Test CA", nullptr, nullptr);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "127.0.0.1", ca, caKey);
  TestCerts out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writeCert(out.caFile, ca);
  writeCert(out.certFile, cert);
  writeKey(out.keyFile, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

const TestCerts& SharedTestCerts() {
  static TempDir dir("test-certs");
  static const TestCerts certs = MakeTestCerts(dir.path());
  return certs;
}

TestServer::TestServer(const TestCerts* certs) {
  if (certs) {
    server_ = std::make_unique<httplib::SSLServer>(certs->certFile.c_str(), certs->keyFile.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) die("server set-up failed");
  server_->set_keep_alive_timeout(1);
  // cpp-httplib's read limit (5 s) also bounds the whole TLS handshake. A
  // client in a sanitizer build on a loaded machine can take longer than
  // that to read the system CA store mid-handshake; the peer then closed
  // the connection and the client failed on the reset. The limit is put
  // past the client's own connect time-out (30 s by default) so that the
  // client, not the peer, decides when a handshake is too slow. An idle
  // kept-alive connection is still closed after the keep-alive time-out.
  server_->set_read_timeout(60, 0);
  // Without it a reused connection waits for the peer's delayed ACK
  // between the header and body writes (tens of milliseconds a request).
  server_->set_tcp_nodelay(true);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) die("binding 127.0.0.1 failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server_->is_running()) die("server did not start");
}

void TestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tavrel::testsupport
