#include "net/tls_fixture.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/socket.h"

namespace tavrix::net::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test pki: %s\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) Die("sign");
  return cert;
}

std::string Der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

void WriteCerts(const std::string& path, X509* a, X509* b) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Die("open cert file");
  PEM_write_X509(f, a);
  if (b != nullptr) PEM_write_X509(f, b);
  std::fclose(f);
}

// Sockets go through OpenSSL's portable socket calls, so the helpers need no
// system-specific code.

// A TCP socket listening on 127.0.0.1 at a port the system picks; its port in *port.
int ListenOnLoopback(int* port) {
  BIO_ADDRINFO* res = nullptr;
  if (BIO_lookup_ex("127.0.0.1", "0", BIO_LOOKUP_SERVER, AF_INET, SOCK_STREAM, 0, &res) != 1) {
    Die("loopback address");
  }
  int fd = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
  if (fd < 0 || BIO_listen(fd, BIO_ADDRINFO_address(res), 0) != 1) {
    Die("listen on loopback");
  }
  BIO_ADDRINFO_free(res);
  BIO_ADDR* addr = BIO_ADDR_new();
  union BIO_sock_info_u info;
  info.addr = addr;
  if (BIO_sock_info(fd, BIO_SOCK_INFO_ADDRESS, &info) != 1) Die("listening port");
  char* service = BIO_ADDR_service_string(addr, 1);
  *port = std::atoi(service);
  OPENSSL_free(service);
  BIO_ADDR_free(addr);
  return fd;
}

// Connects to 127.0.0.1:port and closes at once (nothing happens when nobody listens).
void Knock(int port) {
  BIO_ADDRINFO* res = nullptr;
  std::string service = std::to_string(port);
  if (BIO_lookup_ex("127.0.0.1", service.c_str(), BIO_LOOKUP_CLIENT, AF_INET, SOCK_STREAM, 0,
                    &res) != 1) {
    return;
  }
  int fd = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
  if (fd >= 0) {
    BIO_connect(fd, BIO_ADDRINFO_address(res), 0);
    BIO_closesocket(fd);
  }
  BIO_ADDRINFO_free(res);
}

std::string NewTempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::error_code ec;
  std::filesystem::path dir;
  do {
    dir = std::filesystem::temp_directory_path() / fmt::format("tavrix-net-{:016x}", rng());
  } while (!std::filesystem::create_directory(dir, ec));
  return dir.string();
}

}  // namespace

TestPki TestPki::Create() {
  TestPki pki;
  pki.dir = NewTempDir();
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert("tavrix test CA", 1, ca_key, nullptr, nullptr, true);
  EVP_PKEY* leaf_key = NewKey();
  X509* leaf = NewCert("127.0.0.1", 2, leaf_key, ca, ca_key, false);

  pki.ca_pem = pki.dir + "/ca.pem";
  pki.chain_pem = pki.dir + "/chain.pem";
  pki.key_pem = pki.dir + "/key.pem";
  WriteCerts(pki.ca_pem, ca, nullptr);
  WriteCerts(pki.chain_pem, leaf, ca);
  FILE* f = std::fopen(pki.key_pem.c_str(), "w");
  if (f == nullptr) Die("open key file");
  PEM_write_PrivateKey(f, leaf_key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  pki.leaf_der = Der(leaf);
  pki.ca_der = Der(ca);

  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return pki;
}

TestPki::~TestPki() {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

int UnusedPort() {
  int port = 0;
  int fd = ListenOnLoopback(&port);
  BIO_closesocket(fd);
  return port;
}

RawTlsServer::RawTlsServer(const std::string& chain_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("raw server tls setup");
  }
  ctx_ = ctx;
  listen_fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

void RawTlsServer::Serve() {
  int fd = BIO_accept_ex(listen_fd_, nullptr, 0);
  if (fd < 0) return;
  accepted_ = true;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshake_done_ = true;
    char buf[4096];
    while (received_.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    if (!received_.empty()) {
      static constexpr char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, kReply, sizeof kReply - 1);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  BIO_closesocket(fd);
}

void RawTlsServer::Finish() {
  if (thread_.joinable()) thread_.join();
}

RawTlsServer::~RawTlsServer() {
  // A connection that never came would leave the server waiting in accept: knock once, and
  // the knock's failed handshake ends it.
  if (!accepted_) Knock(port_);
  Finish();
  BIO_closesocket(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

}  // namespace tavrix::net::testing
