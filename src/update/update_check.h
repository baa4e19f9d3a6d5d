// `desktop_update_check`: fetch the signed manifest from the service, verify it and keep it in
// `UpdateState` when it describes a newer release.
#pragma once

#include <optional>

#include "update/http_client.h"
#include "update/update_records.h"
#include "update/update_settings.h"
#include "update/update_state.h"

namespace kilu::update {

inline constexpr std::string_view kManifestPath = "/assets/desktop-updates.json";

struct CheckOutcome {
  UpdateCheck check;
  std::optional<Envelope> keep;  // set only for a newer release
};

// The blocking body: one request with its own client, then the verification.
Result<CheckOutcome> check_update_blocking(HttpClient& http, const UpdateSettings& settings);

// The command's body after the caller's guard; blocks until the check ends, so the dispatcher
// runs it on the blocking pool. Reads KILU_UPDATE_CLEANUP for `recovered`.
Result<UpdateCheck> desktop_update_check(UpdateState& state, HttpClient& http,
                                         const UpdateSettings& settings);

}  // namespace kilu::update
