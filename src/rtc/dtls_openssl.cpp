/*
 * Drives OpenSSL's DTLS 1.2 by hand. create() builds a context and an SSL with the self-signed
 * certificate, a memory BIO for input, a custom BIO whose every write becomes a send callback, and
 * its own resend timer. Before the handshake ends, receive() filters each datagram with
 * fits_the_handshake, writes it into the memory BIO and calls advance(). On completion advance()
 * checks the peer's certificate against the announced fingerprints, exports SRTP key material and
 * reports it through connected. After that receive() only reads records to learn whether they
 * authenticated. Once connected_ or failed_ is set, the handshake path does nothing more.
 */
#include "rtc/dtls_openssl.h"
#include "rtc/dtls_record.h"
#include "rtc/liveness.h"
#include "rtc/sentences.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kilu::rtc {

namespace {

// Used both as the record size OpenSSL splits flights to and as the custom BIO's answer to MTU
// queries.
constexpr int kMtu = 1200;

// A flight is sent again after kFirstResendInterval, then after twice the last wait, up to
// kMaxResendInterval: the hellos go on through the handshake limit, so a path that comes back late
// still carries one soon (OpenSSL's own doubling, to a minute, leaves the limit's second half
// without any). OpenSSL gives a flight up after DTLS1_TMO_ALERT_COUNT resends; at this cap that
// comes after the handshake limit.
constexpr std::chrono::microseconds kFirstResendInterval = std::chrono::seconds(1);
constexpr std::chrono::microseconds kMaxResendInterval = std::chrono::seconds(3);
// The waits before the resend that OpenSSL gives up at: the first, the doubled one, then capped.
static_assert(kFirstResendInterval + 2 * kFirstResendInterval +
                  kMaxResendInterval * (DTLS1_TMO_ALERT_COUNT - 1) >
              Liveness::kHandshakeLimit);

// OpenSSL's timer callback, in microseconds; last_us is 0 for a flight's first wait. Example: 0
// gives 1000000, then 2000000, then 4000000 capped to 3000000, and 3000000 after that.
unsigned int resend_interval(SSL*, unsigned int last_us) {
  if (last_us == 0) return static_cast<unsigned int>(kFirstResendInterval.count());
  // Widened to 64 bits so doubling a large last_us cannot overflow unsigned int before the cap
  // applies.
  return static_cast<unsigned int>(
      std::min<std::int64_t>(std::int64_t{last_us} * 2, kMaxResendInterval.count()));
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  // Takes the oldest queued error and clears the rest, so a later call does not report a stale
  // one.
  ERR_clear_error();
  if (!code) return "erro desconhecido";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error dtls_error(std::string_view what) {
  return error_with_detail(sentences::kDtlsFailure, what);
}

const EVP_MD* digest_for(const std::string& algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;  // weaker algorithms never identify the peer
}

std::optional<Bytes> certificate_digest(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as the digest's size, for example 32 for SHA-256.
  if (X509_digest(cert, md, buf, &len) != 1) return std::nullopt;
  return Bytes(buf, buf + len);
}

Bytes der_of(X509* cert) {
  // The call with null only measures the size; the second call writes the bytes and advances p
  // past them.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// A write-only BIO whose every write is one datagram handed to the transport.
int bio_write(BIO* bio, const char* data, int len);
long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
int bio_create(BIO* bio) {
  // Marks the BIO ready so that writes reach bio_write. Its data pointer is set later, by
  // create().
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* datagram_bio_method() {
  // Built once, in a function-local static, and shared by every transport; it is never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kilu datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

struct DtlsTransport::Impl {
  std::shared_ptr<DtlsCertificate> certificate;
  bool client = false;
  std::vector<Fingerprint> remote_fingerprints;
  Callbacks callbacks;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // SSL_set_bio hands both BIOs to ssl, so SSL_free releases them. Impl keeps in only to write
  // incoming datagrams into it.
  BIO* in = nullptr;  // owned by ssl
  bool closed = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

int bio_write(BIO* bio, const char* data, int len) {
  // The data is the Impl that create() stored with BIO_set_data.
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(bio));
  if (impl && impl->callbacks.send && len > 0)
    impl->callbacks.send(
        ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
  // Reports every byte as written even when no send callback took them, so OpenSSL never retries a
  // write.
  return len;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // Each write has already left as a datagram, so a flush succeeds and the pending counts are 0.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

}  // namespace

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> cert(new DtlsCertificate());
  // On any early return below, the shared_ptr's destructor frees whatever was already stored in
  // key_ and x509_.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return dtls_error(openssl_error());
  cert->key_ = key;
  X509* x509 = X509_new();
  if (!x509) return dtls_error(openssl_error());
  cert->x509_ = x509;
  unsigned char serial[8];
  // Eight random bytes become the serial number.
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn_serial = X509_get_serialNumber(x509);
  BN_to_ASN1_INTEGER(bn, asn_serial);
  BN_free(bn);
  // 2 means X.509 version 3. Validity runs from one day before now to thirty days after.
  X509_set_version(x509, 2);
  X509_gmtime_adj(X509_getm_notBefore(x509), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kilu"), -1, -1,
                             0);
  // Issuer equals subject, so the certificate is self-signed by the same key.
  X509_set_issuer_name(x509, name);
  if (X509_set_pubkey(x509, key) != 1 || X509_sign(x509, key, EVP_sha256()) <= 0)
    return dtls_error(openssl_error());
  // Stored as fingerprint(), the SHA-256 digest of the DER form.
  auto digest = certificate_digest(x509, EVP_sha256());
  if (!digest) return dtls_error(openssl_error());
  cert->fingerprint_ = {"sha-256", std::move(*digest)};
  return cert;
}

Bytes DtlsCertificate::der() const {
  return der_of(static_cast<X509*>(x509_));
}

DtlsCertificate::~DtlsCertificate() {
  if (x509_) X509_free(static_cast<X509*>(x509_));
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<DtlsCertificate> certificate,
                                                             bool client,
                                                             std::vector<Fingerprint> remote_fingerprints,
                                                             Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->certificate = std::move(certificate);
  impl->client = client;
  impl->remote_fingerprints = std::move(remote_fingerprints);
  impl->callbacks = std::move(callbacks);
  impl->ctx = SSL_CTX_new(DTLS_method());
  if (!impl->ctx) return dtls_error(openssl_error());
  // Both bounds are DTLS 1.2, so DTLS 1.0 is never negotiated.
  SSL_CTX_set_min_proto_version(impl->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(impl->ctx, static_cast<X509*>(impl->certificate->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(impl->ctx, static_cast<EVP_PKEY*>(impl->certificate->key())) != 1)
    return dtls_error(openssl_error());
  // Self-signed certificates: the chain is not checked, the fingerprint is (after the handshake).
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  // Unlike most OpenSSL calls, this one returns 0 on success, hence the != 0 test.
  if (SSL_CTX_set_tlsext_use_srtp(impl->ctx,
                                  "SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return dtls_error(openssl_error());
  // Only ECDHE with ECDSA suites, which fit the P-256 certificate.
  SSL_CTX_set_cipher_list(impl->ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305");
  // Keeps OpenSSL from asking for the path MTU, so the kMtu set below stays in force.
  SSL_CTX_set_options(impl->ctx, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(impl->ctx, 1);

  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return dtls_error(openssl_error());
  impl->in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(datagram_bio_method());
  if (!impl->in || !out) return dtls_error(openssl_error());
  // An empty memory BIO then signals retry instead of end of file, so SSL_do_handshake and
  // SSL_read stop with WANT_READ once input runs out.
  BIO_set_mem_eof_return(impl->in, -1);
  // The output BIO points at the Impl so bio_write can reach the send callback. The Impl lives as
  // long as the returned transport.
  BIO_set_data(out, impl.get());
  SSL_set_bio(impl->ssl, impl->in, out);
  SSL_set_mtu(impl->ssl, kMtu);
  DTLS_set_link_mtu(impl->ssl, kMtu);
  // Replaces OpenSSL's own doubling with resend_interval.
  DTLS_set_timer_cb(impl->ssl, resend_interval);
  if (client)
    SSL_set_connect_state(impl->ssl);
  else
    SSL_set_accept_state(impl->ssl);
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::start() {
  // Only the client speaks first. A server's handshake starts with the first datagram it receives.
  if (impl_->client) advance();
}

bool DtlsTransport::receive(ByteView datagram) {
  // More than 65535 bytes cannot be one UDP datagram. The limit also keeps the cast to int for
  // BIO_write in range.
  if (failed_ || impl_->closed || datagram.empty() || datagram.size() > 65535) return false;
  if (!connected_) {
    // OpenSSL ends the handshake on a handshake message it does not expect (a hello of the wrong
    // role, a fragment out of its bounds, an unknown type) or on a plaintext alert; it sees only
    // datagrams that fit the handshake the peer's role runs, and the rest is dropped here.
    if (!fits_the_handshake(datagram, impl_->client ? DtlsRole::server : DtlsRole::client)) return false;
    BIO_write(impl_->in, datagram.data(), static_cast<int>(datagram.size()));
    advance();
    // Handshake datagrams never count as authenticated, even the one that completes the handshake.
    return false;
  }
  BIO_write(impl_->in, datagram.data(), static_cast<int>(datagram.size()));
  // After the handshake only alerts matter (we carry no application data). OpenSSL drops a record
  // that fails its check or replays one it saw without a word: only a read that gives data or the
  // peer's close_notify shows that a record passed.
  bool authenticated = false;
  unsigned char buf[2048];
  // Drains every record OpenSSL can read from this datagram. Any read that yields bytes marks it
  // authenticated; the bytes themselves are discarded.
  for (;;) {
    const int n = SSL_read(impl_->ssl, buf, sizeof buf);
    if (n > 0) {
      authenticated = true;
      continue;
    }
    const int err = SSL_get_error(impl_->ssl, n);
    // A zero return is the peer's close_notify. closed then makes every later receive return false
    // at once.
    if (err == SSL_ERROR_ZERO_RETURN) {
      authenticated = true;
      impl_->closed = true;
      if (impl_->callbacks.closed) impl_->callbacks.closed();
    }
    // Empties the queue so this read's error is not reported later by openssl_error().
    ERR_clear_error();
    break;
  }
  return authenticated;
}

void DtlsTransport::advance() {
  if (connected_ || failed_) return;
  const int r = SSL_do_handshake(impl_->ssl);
  if (r == 1) {
    // get1 takes a reference, which X509_free releases below.
    X509* peer = SSL_get1_peer_certificate(impl_->ssl);
    bool verified = false;
    if (peer) {
      // Any announced fingerprint using SHA-256, 384 or 512 whose digest matches verifies the
      // peer. Other algorithms are skipped, and an empty list never verifies.
      for (const auto& f : impl_->remote_fingerprints) {
        const EVP_MD* md = digest_for(f.algorithm);
        if (!md) continue;
        auto digest = certificate_digest(peer, md);
        if (digest && *digest == f.digest) verified = true;
      }
      auto sha256 = certificate_digest(peer, EVP_sha256());
      // Filled only when the peer is verified, and always with the SHA-256 fingerprint, whichever
      // algorithm matched.
      if (verified && sha256)
        remote_certificate_ = {der_of(peer), Fingerprint{"sha-256", std::move(*sha256)}};
      X509_free(peer);
    }
    if (!verified) {
      failed_ = true;
      if (impl_->callbacks.failed) impl_->callbacks.failed("fingerprint do certificado remoto não confere");
      return;
    }
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(impl_->ssl);
    SrtpKeys keys;
    // The defaults fit AES128_CM_SHA1_80: a 16-byte key and a 14-byte salt. The switch adjusts
    // them for GCM.
    std::size_t key_len = 16, salt_len = 14;
    if (!profile) {
      failed_ = true;
      if (impl_->callbacks.failed) impl_->callbacks.failed("sem perfil SRTP negociado");
      return;
    }
    switch (profile->id) {
      case SRTP_AES128_CM_SHA1_80:
        keys.profile = SrtpProfile::aes128_cm_sha1_80;
        break;
      case SRTP_AEAD_AES_128_GCM:
        keys.profile = SrtpProfile::aead_aes_128_gcm;
        salt_len = 12;
        break;
      case SRTP_AEAD_AES_256_GCM:
        keys.profile = SrtpProfile::aead_aes_256_gcm;
        key_len = 32;
        salt_len = 12;
        break;
      default:
        failed_ = true;
        if (impl_->callbacks.failed) impl_->callbacks.failed("perfil SRTP não suportado");
        return;
    }
    // Twice key plus salt. Example: CM is 2*(16+14)=60 bytes, 128-bit GCM is 2*(16+12)=56, 256-bit
    // GCM is 2*(32+12)=88.
    Bytes material(2 * (key_len + salt_len));
    // sizeof minus 1 leaves the terminating null out of the label. No context is passed.
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(impl_->ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1,
                                   nullptr, 0, 0) != 1) {
      failed_ = true;
      if (impl_->callbacks.failed) impl_->callbacks.failed(openssl_error());
      return;
    }
    // client key | server key | client salt | server salt
    auto part = [&](std::size_t offset, std::size_t len) {
      return Bytes(material.begin() + static_cast<std::ptrdiff_t>(offset),
                   material.begin() + static_cast<std::ptrdiff_t>(offset + len));
    };
    // Example for CM: client key is bytes 0..15, server key 16..31, client salt 32..45, server
    // salt 46..59.
    Bytes client_key = part(0, key_len), server_key = part(key_len, key_len);
    Bytes client_salt = part(2 * key_len, salt_len), server_salt = part(2 * key_len + salt_len, salt_len);
    Bytes client = client_key, server = server_key;
    client.insert(client.end(), client_salt.begin(), client_salt.end());
    server.insert(server.end(), server_salt.begin(), server_salt.end());
    // Each side sends with its own role's key and salt and receives with the other's, so the two
    // peers hold mirrored local and remote keys.
    keys.local = impl_->client ? client : server;
    keys.remote = impl_->client ? server : client;
    connected_ = true;
    if (impl_->callbacks.connected) impl_->callbacks.connected(std::move(keys));
    return;
  }
  const int err = SSL_get_error(impl_->ssl, r);
  // These only mean more input is needed; any other error ends the transport.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  failed_ = true;
  if (impl_->callbacks.failed) impl_->callbacks.failed(openssl_error());
}

std::optional<std::chrono::steady_clock::duration> DtlsTransport::timeout() const {
  if (connected_ || failed_) return std::nullopt;
  timeval tv{};
  // Gives nothing while no timer runs, for example on a server before any hello has arrived.
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsTransport::handle_timeout() {
  if (connected_ || failed_) return;
  // Negative when OpenSSL gives the flight up after too many resends, or on another error.
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) {
    failed_ = true;
    if (impl_->callbacks.failed) impl_->callbacks.failed("tempo esgotado no handshake");
  }
}

void DtlsTransport::close() {
  // close_notify goes out only after the handshake finished, and only once. Before that, close
  // only marks the transport closed, so receive drops everything afterwards.
  if (connected_ && !impl_->closed) {
    impl_->closed = true;
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  impl_->closed = true;
}

}  // namespace kilu::rtc
