// One bounded GET of the updater: the status rules, the declared-length check and the body read
// into memory with a byte limit and optional progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "update/http_client.h"

namespace kilu::update {

struct Fetched {
  bool not_found = false;  // status 204 or 404: nothing published at that address
  std::string body;
};

// Called with (received, total) at most once per 200 ms during the transfer and once at its end.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Sentences: "Falha ao iniciar a conexão", "Não foi possível conectar ao servidor de atualizações",
// "Resposta de atualização inválida" (a status outside 2xx other than 204/404, a declared length
// above `limit`, malformed or conflicting, or a head that is no valid HTTP), "O download foi interrompido",
// "O arquivo excede o limite de atualização".
Result<Fetched> fetch_limited(HttpClient& http, const std::string& url, const HttpOptions& options,
                              std::uint64_t limit, const DownloadProgress& progress = {});

}  // namespace kilu::update
