// The updater's sentences: what the page shows when a check, a download or an install fails, and
// what the update helper reports. Each is written here once; those other subsystems say too are
// named from the shared table.
#pragma once

#include "base/sentences.h"

namespace kilu::update::sentences {

using kilu::sentences::kAddressInvalid;
using kilu::sentences::kFolderUnavailable;

inline constexpr char kNotYetDownloadable[] = "A atualização ainda não está disponível para download";
// verify_update_manifest returns this when Ed25519 verification fails. kSignatureInvalid instead
// covers a signature that does not decode from base64 or is not 64 bytes long.
inline constexpr char kNotSignedByKilu[] = "A atualização não foi assinada pelo KILU";
inline constexpr char kAppFolderNotWritable[] = "A pasta do aplicativo não permite atualizações";
inline constexpr char kRecoveryVersionInUse[] = "A versão de recuperação ainda está em uso";
inline constexpr char kAppUnavailable[] = "Aplicativo indisponível";
inline constexpr char kFileUnavailable[] = "Arquivo indisponível";
inline constexpr char kFileInvalid[] = "Arquivo inválido";
inline constexpr char kSignatureMissing[] = "Assinatura ausente";
inline constexpr char kSignatureInvalid[] = "Assinatura inválida";
inline constexpr char kHelperInvalid[] = "Assistente inválido";
inline constexpr char kUpdateMissing[] = "Atualização ausente";
inline constexpr char kUpdateKeyInvalid[] = "Chave de atualização inválida";
// Returned when the key is not a valid Ed25519 point, checked before the signature's length.
inline constexpr char kKeyInvalid[] = "Chave inválida";
inline constexpr char kCheckFirst[] = "Confira as atualizações antes de continuar";
// One sentence for any failure in the combined release check (target, origin, path, query,
// fragment, size range, digest form or notes length), so the message does not say which check
// failed.
inline constexpr char kReleaseDataInvalid[] = "Dados de atualização inválidos";
inline constexpr char kDestinationMissing[] = "Destino ausente";
inline constexpr char kDestinationInvalid[] = "Destino de atualização inválido";
inline constexpr char kUpdateStateUnavailable[] = "Estado de atualização indisponível";
inline constexpr char kStateUnavailable[] = "Estado indisponível";
// Given by verify_download only after the size and digest have matched.
inline constexpr char kExecutableInvalid[] = "Executável Linux x64 inválido";
// The message for HttpOutcome::setup_failed.
inline constexpr char kConnectionSetupFailed[] = "Falha ao iniciar a conexão";
// Returned when the signed payload does not read as a release.
inline constexpr char kManifestInvalid[] = "Manifesto inválido";
// Payload or signature over its cap, checked before any decoding.
inline constexpr char kManifestTooLarge[] = "Manifesto muito grande";
inline constexpr char kMoveAppToWritableFolder[] =
    "Mova o aplicativo para uma pasta em que você possa gravar antes de atualizar";
inline constexpr char kInstallFailed[] = "Não foi possível aplicar a atualização";
inline constexpr char kDownloadNotFinished[] = "Não foi possível concluir o download";
// The message for send_failed, when no response head arrived at all.
inline constexpr char kServerUnreachable[] = "Não foi possível conectar ao servidor de atualizações";
inline constexpr char kCheckFailed[] = "Não foi possível conferir a atualização";
inline constexpr char kConfirmFailed[] = "Não foi possível confirmar a atualização";
inline constexpr char kSignatureNotSaved[] = "Não foi possível guardar a assinatura";
inline constexpr char kStartFailed[] = "Não foi possível iniciar a atualização";
inline constexpr char kPrepareFailed[] = "Não foi possível preparar a atualização";
inline constexpr char kAppFolderPrepareFailed[] = "Não foi possível preparar a pasta do aplicativo";
inline constexpr char kHelperPrepareFailed[] = "Não foi possível preparar o assistente de atualização";
inline constexpr char kPreviousNotRestored[] = "Não foi possível restaurar a versão anterior";
inline constexpr char kAppNotRestored[] = "Não foi possível restaurar o aplicativo";
inline constexpr char kUpdateNotSaved[] = "Não foi possível salvar a atualização";
inline constexpr char kNothingNewer[] = "Não há nova versão para instalar";
inline constexpr char kAppStillInUse[] = "O aplicativo ainda está em uso. A versão anterior foi preservada.";
// Raised while reading the body once it would pass the limit; a declared length above the limit
// gives kResponseInvalid instead.
inline constexpr char kFileTooLarge[] = "O arquivo excede o limite de atualização";
inline constexpr char kHelperMismatch[] = "O assistente não corresponde ao aplicativo em uso";
// Used both for read_failed and for a stopped transfer that carries no reason of its own.
inline constexpr char kDownloadInterrupted[] = "O download foi interrompido";
// The download's size or SHA-256 differs from the signed release.
inline constexpr char kDownloadMismatch[] = "O download não corresponde à atualização assinada";
inline constexpr char kFolderInvalid[] = "Pasta inválida";
// Covers a status outside 2xx other than 204 or 404, a declared length over the limit, and
// HttpOutcome::invalid_response.
inline constexpr char kResponseInvalid[] = "Resposta de atualização inválida";
inline constexpr char kUpdateInProgress[] = "Uma atualização já está em andamento";
inline constexpr char kCheckInProgress[] = "Uma verificação já está em andamento";
inline constexpr char kOlderVersionRefused[] = "Uma versão antiga foi recusada";
// Returned when the rules' running version does not parse; this is checked after the release's own
// version.
inline constexpr char kRunningVersionInvalid[] = "Versão atual inválida";
inline constexpr char kVersionInvalid[] = "Versão inválida";

}  // namespace kilu::update::sentences
