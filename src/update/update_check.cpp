/*
 * Checks the service for a newer desktop release. A 404 or an HTML page served in place of the
 * manifest counts as nothing published. Otherwise the envelope is parsed and verified against the
 * build's key, origin, running version and target. check_update_blocking returns the result plus
 * the envelope, which is kept only for a newer release. desktop_update_check guards this with
 * UpdateState's `installing` and `checking` flags and stores the kept envelope through
 * with_manifest.
 */
#include "update/update_check.h"

#include <cstdlib>

#include "update/fetch.h"
#include "update/manifest.h"
#include "update/sentences.h"

namespace kilu::update {
namespace {

UpdateCheck nothing_newer(const UpdateSettings& settings, bool published) {
  // Not newer and not recovered, with the running version and empty notes; only `published` varies
  // between the two callers.
  return UpdateCheck{false, published, false, settings.running_version, ""};
}

// A web server's error page served with status 200 counts as "nothing published".
bool looks_like_html(std::string_view body) {
  // Only the first 100 bytes are examined; substr clamps to a shorter body, so an empty body gives
  // false.
  std::string head(body.substr(0, 100));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only ASCII is compared, so replacing invalid UTF-8 first would not change the outcome.
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace

Result<CheckOutcome> check_update_blocking(HttpClient& http, const UpdateSettings& settings) {
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(6);
  options.total_timeout = std::chrono::seconds(12);
  auto fetched =
      fetch_limited(http, settings.service_origin + std::string(kManifestPath), options, kMaxPayloadBytes);
  if (!fetched) return fetched.error();
  if (fetched->not_found || looks_like_html(fetched->body))
    return CheckOutcome{nothing_newer(settings, false), {}};

  auto envelope = read_envelope(fetched->body);
  if (!envelope) return Error(sentences::kManifestInvalid);
  auto key = load_update_key(settings.update_key_text);
  if (!key) return key.error();
  auto verified = verify_update_manifest(
      *envelope, *key, {settings.service_origin, settings.running_version, settings.target});
  if (!verified) return verified.error();
  if (verified->verdict == Verdict::not_newer) return CheckOutcome{nothing_newer(settings, true), {}};
  // Only the presence of the cleanup variable in this process's environment sets `recovered`; its
  // value is not read here.
  UpdateCheck check{true, true, std::getenv(kCleanupVariable) != nullptr, verified->release.version,
                    verified->release.notes};
  return CheckOutcome{std::move(check), std::move(*envelope)};
}

Result<UpdateCheck> desktop_update_check(UpdateState& state, HttpClient& http,
                                         const UpdateSettings& settings) {
  if (state.installing.load()) return Error(sentences::kUpdateInProgress);
  bool expected = false;
  // The compare-exchange makes test and set one atomic step, so a second concurrent check gets
  // kCheckInProgress; the flag stays claimed for the rest of this scope through clear_checking.
  if (!state.checking.compare_exchange_strong(expected, true)) return Error(sentences::kCheckInProgress);
  FlagReset clear_checking(state.checking);

  std::optional<Result<CheckOutcome>> outcome;
  try {
    outcome.emplace(check_update_blocking(http, settings));
  } catch (...) {
    // Any exception from fetching or verifying becomes the generic check failure rather than
    // leaving the command.
    return Error(sentences::kCheckFailed);
  }
  if (!*outcome) return outcome->error();
  // For a release that is not newer, `keep` is empty, and assigning it clears any envelope an
  // earlier check kept, so an install cannot start from a stale manifest.
  auto stored =
      state.with_manifest([&](std::optional<Envelope>& kept) { kept = std::move((*outcome)->keep); },
                          sentences::kUpdateStateUnavailable);
  if (!stored) return stored.error();
  return std::move((*outcome)->check);
}

}  // namespace kilu::update
