// The sentences of the media side (the pick, the broadcast's start and stop, the peers, the
// quality and the page events' messages) that reach a user, each in one place. Those the capture
// side, the WebRTC stack or several subsystems already say are named from their tables.
#pragma once

#include "base/sentences.h"
#include "capture/sentences.h"
#include "rtc/sentences.h"

namespace kilu::media::sentences {

using capture::sentences::kAudioUnavailable;
using capture::sentences::kCaptureUnavailable;
using capture::sentences::kWindowUnavailable;
using kilu::sentences::kFolderUnavailable;
using rtc::sentences::kInvalidIceServer;

// ---- the pick ----
inline constexpr char kPickerTitle[] = "Compartilhar — KILU Vazaz";
// Followed by the monitor's number, from 1 in listing order.
inline constexpr char kMonitorName[] = "Tela ";
inline constexpr char kPickerUnavailable[] = "Seletor indisponível";
inline constexpr char kPickerOpen[] = "O seletor já está aberto";
inline constexpr char kPickerOpenFailed[] = "Não foi possível abrir o seletor";
inline constexpr char kPickClosed[] = "Seletor encerrado";
inline constexpr char kChooseSource[] = "Escolha uma tela ou janela";
inline constexpr char kPreviewUnavailable[] = "Prévia indisponível";

// ---- the broadcast's start, settings and end ----
inline constexpr char kNoEncoder[] =
    "Não foi possível iniciar o codificador da placa. Confira o driver de vídeo.";
// Followed by the capture's own sentence.
inline constexpr char kCaptureFailed[] = "Não foi possível capturar esta janela: ";
inline constexpr char kStartFailed[] = "Falha ao iniciar a captura";
inline constexpr char kTimerUnavailable[] = "Temporizador indisponível";
inline constexpr char kTimerFailed[] = "Não foi possível preparar os temporizadores da transmissão";
inline constexpr char kSessionEnded[] = "Transmissão encerrada";
inline constexpr char kInvalidQuality[] = "Qualidade inválida";

// ---- the peers ----
inline constexpr char kInvalidOffer[] = "Oferta inválida";
inline constexpr char kNoCompatibleCodec[] = "Este espectador não possui um codec compatível";
inline constexpr char kPeerLimit[] = "Limite de espectadores atingido";
inline constexpr char kAnswerUnavailable[] = "Resposta indisponível";
inline constexpr char kCodecNotNegotiated[] = "Codec de vídeo não negociado";
inline constexpr char kInvalidCandidate[] = "Candidato inválido";
inline constexpr char kConnectionUnavailable[] = "Conexão indisponível";
inline constexpr char kStatsUnavailable[] = "Estatísticas indisponíveis";
inline constexpr char kTooManyIceServers[] = "Muitos servidores ICE";

// ---- the messages of the page events ----
inline constexpr char kPausedMessage[] = "Transmissão pausada. A janela está minimizada.";
inline constexpr char kEndedMessage[] = "A janela foi fechada ou a transmissão terminou.";
inline constexpr char kPeerDisconnectedMessage[] = "A conexão com o espectador foi encerrada.";
}  // namespace kilu::media::sentences
