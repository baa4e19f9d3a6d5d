/*
 * Builds a throwaway certificate authority with OpenSSL and runs a loopback HTTPS server that
 * answers scripted responses. TestPki makes a self-signed P-256 authority and issues a server
 * certificate for one host from it. It also writes the authority out as PEM, so a client can trust
 * only that authority. HttpsTestServer loads that certificate, binds an ephemeral loopback port
 * and starts a thread that accepts one connection at a time and hands it to answer. The routes and
 * the log of request heads are shared between the test thread and the server thread under one
 * mutex.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kilu::update::testing {
namespace {

// Turns a failed OpenSSL or socket call into an exception, so a broken fixture aborts the test at
// construction.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The issuer and subject are set in the context so that values like "hash" and "keyid" can be
// computed from the certificates' keys. X509_add_ext copies the extension, so it is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer, the certificate is self-signed with CA extensions: its issuer name is its own
// subject and its own key signs it. With an issuer, it is a server leaf whose subject alternative
// name repeats the common name.
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial) {
  X509* cert = X509_new();
  require(cert != nullptr, "X509_new");
  // Value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago to a day ahead, so a small clock difference can't make a fresh
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  require(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes at most 1 MiB per call so the length fits SSL_write's int, and loops until every byte is
// out. A result of zero or less returns false.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Any status other than these still gets a non-empty phrase, so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// The authority must exist first, because the server certificate names it as issuer and is signed
// with its key. The host name is part of the PEM file name.
TestPki::TestPki(const std::filesystem::path& folder, const std::string& host) {
  ca_key_ = EVP_EC_gen("P-256");
  server_key_ = EVP_EC_gen("P-256");
  require(ca_key_ && server_key_, "EVP_EC_gen");
  ca_cert_ = make_certificate(ca_key_, "KILU test authority", nullptr, nullptr, 1);
  server_cert_ = make_certificate(server_key_, host, ca_cert_, ca_key_, 2);
  ca_file_ = folder / ("ca-" + host + ".pem");
  FILE* file = std::fopen(ca_file_.c_str(), "w");
  require(file != nullptr, "ca file");
  PEM_write_X509(file, ca_cert_);
  std::fclose(file);
}

TestPki::~TestPki() {
  X509_free(server_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(server_key_);
  EVP_PKEY_free(ca_key_);
}

HttpsTestServer::HttpsTestServer(const TestPki& pki) {
  // A client that hangs up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  require(ctx_ != nullptr, "SSL_CTX_new");
  require(SSL_CTX_use_certificate(ctx_, pki.server_certificate()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, pki.server_key()) == 1,
          "server certificate");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
  // back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, since serve reads ctx_ and listen_fd_ without locking.
  thread_ = std::thread([this] { serve(); });
}

// serve sees stop_ within one 100 ms poll. The socket and context are released only after the
// join, because the thread uses both.
HttpsTestServer::~HttpsTestServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

// Replaces any response already set for the path; safe to call while the server runs.
void HttpsTestServer::route(const std::string& path, TestResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

// Returns a copy, so the caller can read it while the server thread keeps appending.
std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// connect_to sends host:443 to the loopback port, while the client still uses the host name for
// certificate checks. Proxies from the environment are off, so they cannot reroute the test.
CurlHttpSettings HttpsTestServer::client_settings(const TestPki& pki, const std::string& host) const {
  CurlHttpSettings settings;
  settings.ca_file = pki.ca_file().string();
  settings.connect_to = {host + ":443:127.0.0.1:" + std::to_string(port_)};
  settings.use_proxy_from_environment = false;
  return settings;
}

// A 100 ms poll instead of a blocking accept lets the loop notice stop_ soon after the destructor
// sets it.
void HttpsTestServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

// The 10 s receive timeout keeps a silent client from stalling the handshake or the head read
// forever. A failed handshake clears the error queue so it doesn't leak into later OpenSSL calls.
void HttpsTestServer::answer(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head, or until 64 KiB. Any request body is left
  // unread.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // The path is the text between the first two spaces. For example, "GET /a?x HTTP/1.1" gives
  // "/a?x", so a route must match the query too.
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  TestResponse response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
    auto it = routes_.find(path);
    // The response is copied out so the lock isn't held while sending. Unrouted paths get 404 with
    // the body "missing".
    response = it != routes_.end() ? it->second : TestResponse{404, {}, "missing"};
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // A declared_length larger than the body scripts a cut-off transfer; with omit_length, closing
  // the connection is the only end of the body.
  if (!response.omit_length)
    out +=
        "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!write_all(ssl.get(), out)) return;
  std::string_view body = response.body;
  // For example, 300 KiB at 128 KiB per chunk is three writes with two pauses, since no pause
  // follows the last piece.
  while (!body.empty() && !stop_) {
    const std::size_t n = std::min(body.size(), response.chunk_bytes);
    if (!write_all(ssl.get(), body.substr(0, n))) return;
    body.remove_prefix(n);
    if (response.chunk_pause.count() > 0 && !body.empty()) std::this_thread::sleep_for(response.chunk_pause);
  }
  SSL_shutdown(ssl.get());
}

}  // namespace kilu::update::testing
