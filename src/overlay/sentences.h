// The overlay's user-facing sentences, each written once: the answers of its commands and of its
// start, and the words painted in its windows. The commands' rows and the set-up step use the same
// table.
#pragma once

namespace kilu::overlay::sentences {

// The link to the overlay thread and its start.
inline constexpr char kUnavailable[] = "Sobreposição indisponível";
inline constexpr char kQueueFull[] = "Aguarde a sobreposição";
inline constexpr char kNoAnswer[] = "A sobreposição não respondeu";
inline constexpr char kAlreadyStarted[] = "Sobreposição já iniciada";
inline constexpr char kCannotStart[] = "Não foi possível iniciar a sobreposição";
inline constexpr char kCannotCreate[] = "Não foi possível criar a sobreposição";

// The commands and their records.
inline constexpr char kConfigMissing[] = "Configuração ausente";
inline constexpr char kRoomMissing[] = "Sala ausente";
inline constexpr char kHotkeyTaken[] = "Esse atalho já está em uso. Escolha outro.";
inline constexpr char kInvalidConfig[] = "Configuração de sobreposição inválida";
inline constexpr char kInvalidRoom[] = "Sala inválida";
inline constexpr char kInvalidPerson[] = "Participante inválido";
inline constexpr char kInvalidBroadcast[] = "Transmissão inválida";
inline constexpr char kInvalidPreview[] = "Prévia inválida";
inline constexpr char kIncompletePreview[] = "Prévia incompleta";

// The window titles, in window order.
inline constexpr char kParticipantsTitle[] = "KILU participantes";
inline constexpr char kPinnedTitle[] = "KILU tela fixada";
inline constexpr char kBackdropTitle[] = "KILU ajustar sobreposição";
inline constexpr char kToolbarTitle[] = "KILU controles da transmissão";

// The panels.
inline constexpr char kParticipantsLabel[] = "Participantes";
inline constexpr char kBroadcastLabel[] = "Transmissão";
inline constexpr char kParticipantsHint[] = "Os participantes aparecem aqui";
inline constexpr char kWaitingForBroadcast[] = "Aguardando transmissão";
inline constexpr char kPinAScreen[] = "Fixe uma tela da sua sala";

// The toolbar: its pills, menus and tooltips.
inline constexpr char kSharing[] = "Transmitindo";
inline constexpr char kShare[] = "Compartilhar";
inline constexpr char kCamera[] = "Câmera";
inline constexpr char kCameraOn[] = "Ativa";
inline constexpr char kCameraOff[] = "Desligada";
inline constexpr char kFps[] = "FPS";
inline constexpr char kScreenQuality[] = "Qualidade da tela";
inline constexpr char kResolutionHeading[] = "RESOLUÇÃO";
inline constexpr char kFpsHeading[] = "QUADROS POR SEGUNDO";
inline constexpr char kMiniature[] = "Miniatura";
inline constexpr char kStopSharingTip[] = "Parar de compartilhar";
inline constexpr char kShareTip[] = "Compartilhar uma tela";
inline constexpr char kStopCameraTip[] = "Parar câmera";
inline constexpr char kShowCameraTip[] = "Mostrar câmera";
inline constexpr char kQualityTip[] = "Qualidade da transmissão";
inline constexpr char kPeopleMenuTip[] = "Participantes e miniatura";
inline constexpr char kResetPositionsTip[] = "Redefinir posições";
inline constexpr char kDoneTip[] = "Concluir ajuste · Esc";

}  // namespace kilu::overlay::sentences
