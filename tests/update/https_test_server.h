// A small HTTPS server on 127.0.0.1 for the updater's tests, with a certificate authority made
// for the test. Each path answers with a scripted response; one connection is served at a time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/curl_http.h"

namespace kilu::update::testing {

// A certificate authority and one server certificate for `host`, issued by it.
class TestPki {
 public:
  TestPki(const std::filesystem::path& folder, const std::string& host);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* server_certificate() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::filesystem::path ca_file_;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to declare; the body's size when unset. A declared length above the body's
  // size makes a cut-off body (the connection closes early).
  std::optional<std::uint64_t> declared_length;
  bool omit_length = false;  // no Content-Length: the body ends when the connection closes
  std::size_t chunk_bytes = 65536;
  std::chrono::milliseconds chunk_pause{0};
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestPki& pki);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  void route(const std::string& path, TestResponse response);
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

  // Client settings that trust only the test's authority and reach `host`:443 on this server.
  CurlHttpSettings client_settings(const TestPki& pki, const std::string& host) const;

 private:
  void serve();
  void answer(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, TestResponse> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kilu::update::testing
