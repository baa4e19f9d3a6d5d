/*
 * Tests the desktop install flow end to end against the loopback HTTPS server: a signed manifest
 * and a release binary are served, and the install downloads, checks and hands over to a helper.
 * RecordingPage stands in for the main window, keeping each script and parsing the progress
 * details back. The UpdateInstall fixture builds the PKI, the server and an HTTP client that
 * reaches the test host on that server, on top of InstalledApp's folders and bytes. A table of
 * refusals checks that each failure leaves the executable unchanged and starts no helper. A last
 * test checks which page addresses receive progress events.
 */
#include "update/update_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "https_test_server.h"
#include "process_fixture.h"
#include "update/curl_http.h"
#include "update/update_check.h"

namespace kilu::update {
namespace {

using namespace testing;

// The main window's page as the updater sees it: an address and the scripts it was given.
class RecordingPage final : public UpdatePage {
 public:
  // Returns whatever url holds, so a test can give an address the updater must accept or refuse,
  // or nullopt for an unreadable one.
  std::optional<std::string> current_url() override { return url; }
  void evaluate(std::string script) override { scripts.push_back(std::move(script)); }

  // The `detail` objects of the progress events, in order.
  std::vector<Json> details() const {
    // Each script must be exactly one progress dispatch. The JSON is what lies between the prefix
    // and the last three characters, which close the options object and the two calls.
    std::vector<Json> out;
    const std::string prefix = "window.dispatchEvent(new CustomEvent('kilu:desktop-update-progress',{detail:";
    for (const auto& script : scripts) {
      EXPECT_TRUE(script.starts_with(prefix) && script.ends_with("}))")) << script;
      out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 3)));
    }
    return out;
  }

  // Starts on a page of the test origin, so progress events are delivered unless a case changes
  // it.
  std::optional<std::string> url = kTestOrigin + "/room/KILU-ABC123";
  std::vector<std::string> scripts;
};

class UpdateInstall : public InstalledApp {
 protected:
  // Member order matters: pki must exist before the server loads its certificate. The client
  // settings also need both pki and the server's port.
  UpdateInstall() : pki(root.path(), kTestHost), server(pki), http(server.client_settings(pki, kTestHost)) {}

  // The default 0.2.13 is the version the successful test expects to find installed.
  void serve_release(TestResponse response, std::string_view version = "0.2.13") {
    server.route("/assets/kilu-share-" + std::string(version) + "-linux-x64", std::move(response));
  }
  // Stores a manifest in the state as if a check had accepted it, so a case can go straight to the
  // download.
  void keep(const Envelope& manifest) {
    ASSERT_TRUE(state.with_manifest([&](std::optional<Envelope>& kept) { kept = manifest; }, "broken").ok());
  }
  // The callback counts how often the install asks the app to exit.
  Status install() {
    return desktop_update_install(state, http, settings(), {data_dir, destination}, page, [&] { ++exits; });
  }

  TestPki pki;
  HttpsTestServer server;
  CurlHttpClient http;
  UpdateState state;
  RecordingPage page;
  int exits = 0;
};

// The slow release lasts about 1.5 s, so at least one progress event falls strictly between 0 and
// the total.
TEST_F(UpdateInstall, CheckDownloadSwapConfirmCleanUp) {
  server.route(std::string(kManifestPath), {200, {}, write_envelope(manifest_for(new_bytes))});
  TestResponse slow{200, {}, new_bytes};
  slow.chunk_bytes = 128 * 1024;
  slow.chunk_pause = std::chrono::milliseconds(25);  // a transfer of about 1.5 s
  serve_release(slow);

  auto check = desktop_update_check(state, http, settings());
  ASSERT_TRUE(check.ok()) << check.message();
  ASSERT_TRUE(check->available);
  auto installed = install();
  ASSERT_TRUE(installed.ok()) << installed.message();
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(state.installing.load());

  const auto events = page.details();
  // The 6 counts a first event at 0, one in between, one at the full size, and the closing
  // verifying, preparing and restarting.
  ASSERT_GE(events.size(), 6u);
  const std::uint64_t size = new_bytes.size();
  EXPECT_EQ(dump_json(events.front()),
            R"({"stage":"downloading","received":0,"total":)" + std::to_string(size) + "}");
  std::uint64_t last = 0;
  std::size_t in_between = 0;
  // "i + 3 < size" leaves out the three closing stages. The received count must never go
  // backwards.
  for (std::size_t i = 0; i + 3 < events.size(); ++i) {
    ASSERT_EQ(events[i]["stage"], "downloading");
    EXPECT_EQ(events[i]["total"], size);
    EXPECT_GE(events[i]["received"].get<std::uint64_t>(), last);
    last = events[i]["received"];
    if (last > 0 && last < size) ++in_between;
  }
  EXPECT_EQ(last, size);
  EXPECT_GE(in_between, 1u);
  EXPECT_EQ(dump_json(events[events.size() - 3]), R"({"stage":"verifying","received":0,"total":0})");
  EXPECT_EQ(dump_json(events[events.size() - 2]), R"({"stage":"preparing","received":0,"total":0})");
  EXPECT_EQ(dump_json(events.back()), R"({"stage":"restarting","received":0,"total":0})");

  // The helper takes over, with the update folder's lock the install held: another install or
  // helper cannot start on the same files until it has finished.
  EXPECT_TRUE(UpdateFolderLock::take(update_dir).busy());
  // The new version starts, confirms and removes what is left.
  EXPECT_TRUE(eventually([&] { return logged("done 0.2.13"); })) << read_file(update_dir / kLastErrorName);
  // The lock becomes free again once the helper has finished.
  EXPECT_TRUE(eventually([&] { return UpdateFolderLock::take(update_dir).held(); }));
  EXPECT_EQ(read_file(destination), new_bytes);
  for (const char* name :
       {kPendingName, kPendingPartName, kStartupName, kReadyName, kReleaseName, kHelperName})
    EXPECT_FALSE(exists(update_dir / name)) << name;
  EXPECT_FALSE(exists(previous));
  EXPECT_FALSE(exists(next));
  EXPECT_FALSE(exists(update_dir / kLastErrorName));
  // Only the executable may remain beside itself: no backups, partial files or probes.
  std::vector<std::filesystem::path> beside;
  for (const auto& entry : std::filesystem::directory_iterator(app_dir)) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector{destination});
}

// Each case sets up one fault and expects its exact message, no exit, the old bytes and no helper.
// State carries over between cases, so order matters. For example, the manifest kept in "not yet
// published" is the one the later download cases use.
TEST_F(UpdateInstall, RefusalsLeaveTheApplicationAlone) {
  const std::string not_elf = std::string(4096, 'z');
  TestResponse declared_longer{200, {}, new_bytes};
  // One byte more is declared than is sent, so the closing connection cuts the body short.
  declared_longer.declared_length = new_bytes.size() + 1;
  // Without a Content-Length, the extra byte shows up only while reading, past the signed size.
  TestResponse one_more{200, {}, new_bytes + "!"};
  one_more.omit_length = true;

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string sentence;
  };
  int folder_lock = -1;
  std::vector<Case> cases = {
      {"not checked", [] {}, "Confira as atualizações antes de continuar"},
      {"not newer", [&] { keep(manifest_for(new_bytes, "0.2.12")); }, "Não há nova versão para instalar"},
      {"not yet published",
       [&] {
         keep(manifest_for(new_bytes));
         serve_release({404, {}, ""});
       },
       "A atualização ainda não está disponível para download"},
      {"declared longer", [&] { serve_release(declared_longer); }, "Resposta de atualização inválida"},
      {"one byte more", [&] { serve_release(one_more); }, "O arquivo excede o limite de atualização"},
      {"one byte short",
       [&] {
         serve_release({200, {}, new_bytes.substr(1)});
       },
       "O download não corresponde à atualização assinada"},
      {"not an x86-64 executable",
       [&] {
         keep(manifest_for(not_elf));
         serve_release({200, {}, not_elf});
       },
       "Executável Linux x64 inválido"},
      {"another install running", [&] { state.installing = true; }, "Uma atualização já está em andamento"},
      {"another process laying its files",
       [&] {
         keep(manifest_for(new_bytes));
         serve_release({200, {}, new_bytes});
         // A separate open of the folder makes the flock conflict with the install's own lock,
         // even within this process. The descriptor stays open until after the loop.
         folder_lock = ::open(update_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(::flock(folder_lock, LOCK_EX | LOCK_NB), 0);
       },
       "Uma atualização já está em andamento"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(install().message(), c.sentence);
    // Clears the flag the "another install running" case sets, so later cases aren't refused for
    // it.
    state.installing = false;
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(read_file(destination), old_bytes);
    EXPECT_FALSE(exists(update_dir / kHelperName));
  }
  ::close(folder_lock);

  // Before any download: where the data folder or the executable cannot be told, or the
  // executable's folder does not take the write probe.
  keep(manifest_for(new_bytes));
  // The following calls must fail before any request, which the unchanged request count proves.
  const std::size_t requests = server.requests().size();
  EXPECT_EQ(
      desktop_update_install(state, http, settings(), {std::nullopt, destination}, page, [] {}).message(),
      "Pasta indisponível");
  // Both a relative path and a directory are refused as the executable.
  EXPECT_EQ(
      desktop_update_install(state, http, settings(), {data_dir, "app/kilu-vazaz"}, page, [] {}).message(),
      "Aplicativo indisponível");
  EXPECT_EQ(desktop_update_install(state, http, settings(), {data_dir, app_dir}, page, [] {}).message(),
            "Aplicativo indisponível");
  // A file already at the probe name makes the write probe fail. The install must leave that file
  // in place.
  const auto probe = app_dir / ("kilu-vazaz.update-probe-" + std::to_string(::getpid()));
  write_file(probe, "");
  EXPECT_EQ(install().message(),
            "Mova o aplicativo para uma pasta em que você possa gravar antes de atualizar");
  EXPECT_TRUE(exists(probe));
  EXPECT_EQ(server.requests().size(), requests);
}

// Only https pages on the update origin get scripts, and an explicit port 443 still counts as that
// origin. Another host, plain http, the app's own scheme or an unreadable address get nothing.
TEST(UpdateProgressEvents, OnlyReachPagesOfTheService) {
  struct Case {
    std::optional<std::string> url;
    bool delivered;
  };
  for (auto [url, delivered] :
       {Case{"https://updates.kilu.test/", true}, Case{"https://updates.kilu.test:443/x", true},
        Case{"https://evil.test/", false}, Case{"http://updates.kilu.test/", false},
        Case{"kilu://localhost/offline.html", false}, Case{std::nullopt, false}}) {
    RecordingPage page;
    page.url = url;
    emit_update_progress(page, kTestOrigin, {"verifying", 0, 0});
    EXPECT_EQ(page.scripts.size(), delivered ? 1u : 0u) << url.value_or("(unreadable)");
  }
}

}  // namespace
}  // namespace kilu::update
