// The desktop shell's own sentences: start-up, navigation, the command table's guards and the
// shell's commands. Each is written here once; the media and overlay commands keep theirs with them,
// and those another subsystem says too are named from its table.
#pragma once

#include <string>
#include <string_view>

#include "base/sentences.h"
#include "capture/sentences.h"

namespace kilu::desktop::sentences {

using capture::sentences::kPreferencesUnavailable;
using kilu::sentences::kAddressInvalid;

// A command's action that is none of those it knows (the media and overlay rows).
inline constexpr char kInvalidAction[] = "Ação inválida";
inline constexpr char kStartFailed[] = "Não foi possível iniciar o KILU Vazaz";
inline constexpr char kReportNotWritten[] = "Não foi possível gravar o relatório";
inline constexpr char kPermissionsInvalid[] = "Configuração de permissões inválida";
// The detail of kPermissionsInvalid when a capability names a permission the manifest lacks.
inline std::string unknown_permission(std::string_view capability, std::string_view permission) {
  return "a capacidade " + std::string(capability) + " usa a permissão desconhecida " +
         std::string(permission);
}
inline constexpr char kOnlyKiluPages[] = "Abra apenas páginas do KILU Vazaz";
inline constexpr char kPageNotOpenable[] = "Esta página não pode ser aberta pelo aplicativo";
inline constexpr char kBrowserNotOpened[] = "Não foi possível abrir o navegador.";
inline constexpr char kCommandInvalid[] = "Comando inválido";
inline constexpr char kCommandRepeated[] = "Comando repetido";
inline constexpr char kOriginRefused[] = "Origem não autorizada";
inline constexpr char kPageUnavailable[] = "Página indisponível";
inline constexpr char kPickerRefused[] = "Seletor não autorizado";
inline constexpr char kCommandFailed[] = "Falha interna do comando";
inline constexpr char kHardwareFailed[] = "Não foi possível consultar a GPU.";
inline constexpr char kWindowActionInvalid[] = "Ação de janela inválida";
inline constexpr char kWindowNotChanged[] = "Não foi possível alterar a janela.";
inline constexpr char kListInvalid[] = "Lista inválida";
inline constexpr char kPreferenceNotSaved[] = "Não foi possível salvar a preferência";

}  // namespace kilu::desktop::sentences
