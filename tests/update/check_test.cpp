/*
 * Runs desktop_update_check against a local HTTPS server with the real curl client, a test
 * certificate authority and a test signer. The fixture serves the manifest at kManifestPath and
 * sets the running version to 0.2.12, trusting the signer's public key. Each test then compares
 * the check's JSON, the manifest kept in UpdateState, the checking flag and the requests the
 * server recorded. The proxy test routes traffic through ConnectProxy by setting environment
 * variables. The flag test swaps in HeldClient, whose request blocks until the test releases it,
 * so two checks can overlap.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "connect_proxy.h"
#include "https_test_server.h"
#include "test_signing.h"
#include "update/curl_http.h"
#include "update/fetch.h"
#include "update_test_support.h"

namespace kilu::update {
namespace {

using namespace testing;

const std::string kHost = "updates.kilu.test";
const std::string kOrigin = "https://" + kHost;

// Flattens the nested optional that with_manifest returns, so an empty outer result and an absent
// manifest both read as std::nullopt.
std::optional<Envelope> kept_manifest(UpdateState& state) {
  auto kept = state.with_manifest([](std::optional<Envelope>& m) { return m; }, "broken");
  return kept ? *kept : std::nullopt;
}

class UpdateCheckOverHttps : public ::testing::Test {
 protected:
  // The initialisers depend on declaration order: pki needs dir, server needs pki, http needs the
  // server's client settings for kHost, and settings needs signer's key, so reordering the fields
  // below breaks construction.
  UpdateCheckOverHttps()
      : pki(dir.path(), kHost),
        server(pki),
        http(server.client_settings(pki, kHost)),
        settings{kOrigin, "0.2.12", signer.public_key_hex()} {}

  // Only the version and notes vary here; the other payload fields are fixed. The first test
  // expects two calls with the same version to produce the same text, since it compares the kept
  // envelope against a fresh call.
  std::string manifest_for(std::string_view version, std::string_view notes = "Novidades") {
    const std::string url = kOrigin + "/assets/kilu-share-" + std::string(version) + "-linux-x64";
    return write_envelope(signer.envelope(release_payload(version, url, 4096, std::string(64, 'a'), notes)));
  }
  void serve_manifest(TestResponse response) {
    server.route(std::string(kManifestPath), std::move(response));
  }
  // Reduces the result to "ok" or its error message, so table-driven cases can compare one string.
  std::string check_message() {
    auto check = desktop_update_check(state, http, settings);
    return check ? "ok" : check.message();
  }

  TempDir dir;
  TestSigner signer;
  TestPki pki;
  HttpsTestServer server;
  CurlHttpClient http;
  UpdateSettings settings;
  UpdateState state;
};

// A newer signed release is reported and stored, and exactly one GET is sent, carrying the
// updater's User-Agent.
TEST_F(UpdateCheckOverHttps, NewerReleaseIsReportedAndKept) {
  serve_manifest({200, {{"Content-Type", "application/json"}}, manifest_for("0.2.13")});
  auto check = desktop_update_check(state, http, settings);
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_EQ(
      dump_json(to_json(*check)),
      R"({"available":true,"published":true,"recovered":false,"version":"0.2.13","notes":"Novidades"})");
  ASSERT_TRUE(kept_manifest(state).has_value());
  EXPECT_EQ(write_envelope(*kept_manifest(state)), manifest_for("0.2.13"));
  EXPECT_FALSE(state.checking.load());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /assets/desktop-updates.json HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("User-Agent: KILU Vazaz Desktop Updater\r\n"), std::string::npos);

  // A later check that finds the same version empties what was kept.
  settings.running_version = "0.2.13";
  // With the running version raised to 0.2.13, the same manifest is no longer newer: available
  // turns false while published stays true.
  check = desktop_update_check(state, http, settings);
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_EQ(dump_json(to_json(*check)),
            R"({"available":false,"published":true,"recovered":false,"version":"0.2.13","notes":""})");
  EXPECT_FALSE(kept_manifest(state).has_value());
}

TEST_F(UpdateCheckOverHttps, RecoveredOnlyWhenStartedByARollBackAndSomethingNewerExists) {
  // The variable set next is seen by both checks, yet recovered is true only for the newer release
  // and stays false when the served version equals the running one.
  serve_manifest({200, {}, manifest_for("0.2.13")});
  ::setenv("KILU_UPDATE_CLEANUP", std::string(64, 'c').c_str(), 1);
  auto newer = desktop_update_check(state, http, settings);
  serve_manifest({200, {}, manifest_for("0.2.12")});
  auto same = desktop_update_check(state, http, settings);
  ::unsetenv("KILU_UPDATE_CLEANUP");
  // The assertions come after unsetenv, so a failing check cannot leave the variable set for later
  // tests.
  ASSERT_TRUE(newer.ok() && same.ok());
  EXPECT_TRUE(newer->recovered);
  EXPECT_FALSE(same->recovered);
}

TEST_F(UpdateCheckOverHttps, NothingPublished) {
  // Each of these reads as "nothing published": an empty 204, a 404, or an HTML page with either
  // spelling of the doctype. The report then shows the running version with published false.
  std::vector<TestResponse> responses = {
      {204, {}, ""},
      {404, {}, "não encontrado"},
      {200, {}, "<!DOCTYPE HTML><html><body>erro</body></html>"},
      {200, {}, "<HTML><body>erro</body></HTML>"},
  };
  for (auto& response : responses) {
    // Something newer was kept before; a check that finds nothing empties it.
    serve_manifest({200, {}, manifest_for("0.2.13")});
    // Stores a newer manifest first, so each case shows that finding nothing empties what was
    // kept.
    ASSERT_EQ(check_message(), "ok");
    serve_manifest(response);
    auto check = desktop_update_check(state, http, settings);
    ASSERT_TRUE(check.ok()) << response.body << ": " << check.message();
    EXPECT_EQ(dump_json(to_json(*check)),
              R"({"available":false,"published":false,"recovered":false,"version":"0.2.12","notes":""})");
    EXPECT_FALSE(kept_manifest(state).has_value());
  }
}

TEST_F(UpdateCheckOverHttps, RefusedAnswersKeepWhatWasStored) {
  std::string at_limit = manifest_for("0.2.13");
  // Spaces pad the manifest to exactly 65,536 bytes; it is accepted, so the limit is inclusive and
  // trailing whitespace is allowed.
  at_limit.resize(65536, ' ');
  serve_manifest({200, {}, at_limit});
  ASSERT_EQ(check_message(), "ok");  // exactly 65,536 bytes are read
  const auto kept = kept_manifest(state);

  // One byte past the limit; it is sent without a length, so the limit is caught while reading
  // rather than from the header.
  std::string over_limit = at_limit + " ";
  TestResponse streamed_over{200, {}, over_limit};
  streamed_over.omit_length = true;
  TestResponse cut_off{200, {}, manifest_for("0.2.13")};
  // The header promises 100 bytes more than are sent, so the body ends early and is reported as
  // interrupted rather than invalid.
  cut_off.declared_length = cut_off.body.size() + 100;
  TestResponse declared_over{200, {}, "{}"};
  // A declared length of 65,537 is refused from the header alone, before the tiny body matters.
  declared_over.declared_length = 65537;
  // A length beyond 64 bits, which curl drops and then reads the body to the connection's end:
  // refused whether the body stays under the limit or passes it.
  auto overflowing_length = [](std::string body) {
    TestResponse response{200, {{"Content-Length", "18446744073709551617"}}, std::move(body)};
    response.omit_length = true;
    return response;
  };
  TestResponse tampered{200, {}, manifest_for("0.2.13")};
  // The ternary guarantees the byte at index 40 actually changes, so the signature check must
  // fail.
  tampered.body[40] = tampered.body[40] == 'x' ? 'y' : 'x';

  struct Case {
    TestResponse response;
    const char* message;
  };
  // Each refused answer maps to one message: a 302 is not followed, and a 500 is refused. A
  // leading space, a byte-order mark or trailing text after the envelope is refused. An older
  // version (0.2.11) is refused, and so is a release signed by a different TestSigner.
  std::vector<Case> cases = {
      {streamed_over, "O arquivo excede o limite de atualização"},
      {declared_over, "Resposta de atualização inválida"},
      {overflowing_length(manifest_for("0.2.13")), "Resposta de atualização inválida"},
      {overflowing_length(over_limit), "Resposta de atualização inválida"},
      {{302, {{"Location", kOrigin + "/other.json"}}, manifest_for("0.2.13")},
       "Resposta de atualização inválida"},
      {{500, {}, "erro"}, "Resposta de atualização inválida"},
      {cut_off, "O download foi interrompido"},
      {{200, {}, ""}, "Manifesto inválido"},
      {{200, {}, " <html>guard needs the first byte</html>"}, "Manifesto inválido"},
      {{200, {}, manifest_for("0.2.13") + " {}"}, "Manifesto inválido"},
      {{200, {}, "\xEF\xBB\xBF" + manifest_for("0.2.13")}, "Manifesto inválido"},
      {tampered, "A atualização não foi assinada pelo KILU"},
      {{200, {}, manifest_for("0.2.11")}, "Uma versão antiga foi recusada"},
      {{200,
        {},
        write_envelope(TestSigner().envelope(release_payload(
            "0.2.13", kOrigin + "/assets/kilu-share-0.2.13-linux-x64", 4096, std::string(64, 'a'))))},
       "A atualização não foi assinada pelo KILU"},
  };
  for (auto& c : cases) {
    serve_manifest(c.response);
    EXPECT_EQ(check_message(), c.message) << c.response.status << " " << c.response.body.substr(0, 60);
    // Every refusal leaves the manifest stored by the at-limit check untouched, and the checking
    // flag is cleared again.
    EXPECT_EQ(kept_manifest(state), kept);
    EXPECT_FALSE(state.checking.load());
  }
  // One request per case plus the first check; following the redirect would have added another.
  EXPECT_EQ(server.requests().size(), cases.size() + 1);  // the redirect was not followed

  serve_manifest({200, {}, manifest_for("0.2.13")});
  // A key text the check cannot use gives its own message, even though the served manifest is
  // valid.
  settings.update_key_text = "chave";
  EXPECT_EQ(check_message(), "Chave de atualização inválida");
}

// The body's length is declared by one decimal number: conflicting values, in two fields or in a
// list, a sign, or anything but digits leave the body's end unknown and refuse the answer. Only a
// value repeated identically reads as that value.
TEST_F(UpdateCheckOverHttps, MalformedOrConflictingContentLengthsRefuseTheAnswer) {
  const std::string manifest = manifest_for("0.2.13");
  // other is n + 1, a length the n-byte body can never satisfy, so any header that resolves to it
  // conflicts with the body.
  const std::string n = std::to_string(manifest.size());
  const std::string other = std::to_string(manifest.size() + 1);
  struct Case {
    std::vector<std::string> lengths;
    const char* message;
  };
  // Only lengths that all parse to the same decimal value pass. For example, {n, "0" + n} is two
  // fields both worth n, so it is accepted, while {n + ","} leaves an empty list element and is
  // refused.
  const Case cases[] = {
      {{n, other}, "Resposta de atualização inválida"},
      {{other, n}, "Resposta de atualização inválida"},
      {{n + ", " + other}, "Resposta de atualização inválida"},
      {{n + "," + n + ",0"}, "Resposta de atualização inválida"},
      {{"+" + n}, "Resposta de atualização inválida"},
      {{"-1"}, "Resposta de atualização inválida"},
      {{"-" + n}, "Resposta de atualização inválida"},
      {{n + "abc"}, "Resposta de atualização inválida"},
      {{n + " 1"}, "Resposta de atualização inválida"},
      {{"0x" + n}, "Resposta de atualização inválida"},
      {{""}, "Resposta de atualização inválida"},
      {{n, ""}, "Resposta de atualização inválida"},
      {{n + ","}, "Resposta de atualização inválida"},
      {{n}, "ok"},
      {{"  " + n + "\t"}, "ok"},
      {{"000" + n}, "ok"},
      {{n, n}, "ok"},
      {{n + ", " + n}, "ok"},
      {{n, "0" + n}, "ok"},
  };
  for (const auto& c : cases) {
    // Builds a trace such as "[123][124]" so a failing case shows exactly which header values it
    // sent.
    std::string shown;
    for (const auto& length : c.lengths) shown += "[" + length + "]";
    SCOPED_TRACE(shown);
    TestResponse response{200, {}, manifest};
    // The automatic Content-Length is dropped, so only the case's own headers declare the length.
    response.omit_length = true;
    for (const auto& length : c.lengths) response.headers.emplace_back("Content-Length", length);
    serve_manifest(response);
    EXPECT_EQ(check_message(), c.message);
  }
}

TEST_F(UpdateCheckOverHttps, HostCertificateMustMatchAndBeIssuedByTheTrustedAuthority) {
  serve_manifest({200, {}, manifest_for("0.2.13")});
  // A second server whose certificate names other.kilu.test, reached by a client that asks for
  // kHost.
  TestPki other_host(dir.path(), "other.kilu.test");
  HttpsTestServer wrong_name(other_host);
  wrong_name.route(std::string(kManifestPath), {200, {}, manifest_for("0.2.13")});
  CurlHttpSettings wrong_name_settings = wrong_name.client_settings(other_host, kHost);
  CurlHttpClient wrong_name_client(wrong_name_settings);
  auto check = desktop_update_check(state, wrong_name_client, settings);
  EXPECT_EQ(check.message(), "Não foi possível conectar ao servidor de atualizações");

  // The right name, but an authority the client does not trust.
  TestPki stranger(dir.path(), kHost);
  CurlHttpSettings untrusted = server.client_settings(stranger, kHost);
  CurlHttpClient untrusted_client(untrusted);
  check = desktop_update_check(state, untrusted_client, settings);
  EXPECT_EQ(check.message(), "Não foi possível conectar ao servidor de atualizações");
  // The wrong-name server recorded no request, so the refusal happened during the TLS handshake,
  // before any HTTP was sent.
  EXPECT_TRUE(wrong_name.requests().empty());
}

// Sets proxy variables for one test and puts the old values back.
class ProxyEnvironment {
 public:
  // Saves and clears all six names, including no_proxy and the upper-case forms, so nothing left
  // in the test environment can bypass or override the proxy; then it sets only https_proxy.
  explicit ProxyEnvironment(const std::string& https_proxy) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", https_proxy.c_str(), 1);
  }
  // Clears every name first, then restores only the saved ones, so variables that were unset
  // before stay unset.
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Behind a proxy the tunnel's own "200 Connection established" block comes before the server's
// answer; the check and the download read the server's answer only.
TEST_F(UpdateCheckOverHttps, CheckAndDownloadWorkThroughAProxyTunnel) {
  // The proxy forwards every tunnel to the test server's port, whatever host the CONNECT names.
  ConnectProxy proxy(server.port());
  ProxyEnvironment environment(proxy.address());
  // Only the CA file is set, with no mapping of kHost to the local server, so requests can reach
  // the server only through the proxy.
  CurlHttpSettings proxied_settings;
  proxied_settings.ca_file = pki.ca_file().string();
  CurlHttpClient proxied(proxied_settings);

  serve_manifest({200, {}, manifest_for("0.2.13")});
  auto check = desktop_update_check(state, proxied, settings);
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_TRUE(check->available);

  // 70,000 bytes is more than the proxy's 16,384-byte buffer, so the download crosses several
  // relay reads.
  const std::string release(70000, 'r');
  server.route("/assets/kilu-share-0.2.13-linux-x64", {200, {}, release});
  // The size limit equals the release's length exactly.
  auto fetched =
      fetch_limited(proxied, kOrigin + "/assets/kilu-share-0.2.13-linux-x64", HttpOptions{}, release.size());
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  EXPECT_EQ(fetched->body, release);
  serve_manifest({404, {}, "não encontrado"});
  check = desktop_update_check(state, proxied, settings);
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_FALSE(check->published);

  // Every request went through the tunnel, asked for the service's own host.
  auto tunnels = proxy.requests();
  // Three tunnels, one each for the check, the download and the second check: each request opened
  // its own CONNECT.
  ASSERT_EQ(tunnels.size(), 3u);
  for (const auto& head : tunnels)
    EXPECT_TRUE(head.starts_with("CONNECT " + kHost + ":443 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(server.requests().size(), 3u);
}

// A client whose request waits until the test lets it go.
class HeldClient final : public HttpClient {
 public:
  // Signals entered, then blocks until the test sets release. It either throws or returns
  // send_failed, which the check reports as a connection failure.
  HttpOutcome get(const std::string&, const HttpOptions&, HttpReceiver&) override {
    entered.set_value();
    release.get_future().wait();
    if (throw_instead) throw std::runtime_error("boom");
    return HttpOutcome::send_failed;
  }
  std::promise<void> entered;
  std::promise<void> release;
  bool throw_instead = false;
};

TEST(UpdateCheckFlags, OneCheckAtATimeAndNoneDuringAnInstall) {
  UpdateState state;
  UpdateSettings settings{kOrigin, "0.2.12", std::string(64, '0')};
  HeldClient held;
  // The first check runs on another thread and stays inside get, holding the checking flag, until
  // released.
  auto first = std::async(std::launch::async, [&] { return desktop_update_check(state, held, settings); });
  held.entered.get_future().wait();
  HeldClient unused;
  EXPECT_EQ(desktop_update_check(state, unused, settings).message(), "Uma verificação já está em andamento");
  held.release.set_value();
  EXPECT_EQ(first.get().message(), "Não foi possível conectar ao servidor de atualizações");
  EXPECT_FALSE(state.checking.load());

  HeldClient throwing;
  throwing.throw_instead = true;
  // release is set before the call, so get does not block; the exception becomes the "could not
  // check" message and the flag is still cleared.
  throwing.release.set_value();
  EXPECT_EQ(desktop_update_check(state, throwing, settings).message(),
            "Não foi possível conferir a atualização");
  EXPECT_FALSE(state.checking.load());

  // With installing set, the check refuses before it would set checking, so the flag stays false.
  state.installing = true;
  EXPECT_EQ(desktop_update_check(state, unused, settings).message(), "Uma atualização já está em andamento");
  EXPECT_FALSE(state.checking.load());
}

}  // namespace
}  // namespace kilu::update
