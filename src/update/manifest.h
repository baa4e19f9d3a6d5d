// Verification of a signed update manifest: the signature over the payload's exact bytes first,
// then the release's fields, then the version against the running one.
#pragma once

#include <string>

#include "update/update_records.h"

namespace kilu::update {

// What a release must match besides its signature.
struct ReleaseRules {
  std::string service_origin;   // "https://" plus the service's host
  std::string running_version;  // the version of this build
  std::string target = "linux-x64";
};

enum class Verdict { newer, not_newer };

struct VerifiedManifest {
  Verdict verdict = Verdict::not_newer;
  Release release;
};

Result<VerifiedManifest> verify_update_manifest(const Envelope& envelope, const UpdateKey& key,
                                                const ReleaseRules& rules);

// Downloaded bytes against their release: size and SHA-256 ("O download não corresponde à
// atualização assinada"), then an x86-64 ELF executable header ("Executável Linux x64 inválido").
Status verify_download(std::string_view bytes, const Release& release);

// The only path a release of `version` may have on the service.
std::string release_path(std::string_view version, std::string_view target);

// Semantic-version precedence, then build metadata (any sorts after none); <0, 0, >0.
Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace kilu::update
