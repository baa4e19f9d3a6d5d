// The sentences of the capture side (capture, conversion, encoders, application audio, the
// picker's images) that reach a user, each in one place.
#pragma once

namespace kilu::capture::sentences {

// ---- capture ----
inline constexpr char kCaptureUnavailable[] = "Captura indisponível";
inline constexpr char kWindowUnavailable[] = "Janela indisponível";
inline constexpr char kMonitorUnavailable[] = "Monitor indisponível";
inline constexpr char kXServerUnavailable[] = "Servidor X indisponível";
inline constexpr char kXServerLost[] = "Conexão com o servidor X perdida";
inline constexpr char kRandrUnavailable[] = "RandR indisponível";
inline constexpr char kCompositeUnavailable[] = "Composite indisponível";
inline constexpr char kScreenFormatUnsupported[] = "Formato de tela não suportado";
inline constexpr char kBorderUnsupported[] = "Borda de captura não suportada";
inline constexpr char kSecondaryWindowsUnsupported[] = "Janelas secundárias não suportadas";
inline constexpr char kCursorUnsupported[] = "Captura do cursor não suportada";

// ---- conversion ----
inline constexpr char kConversionFailed[] = "Falha na conversão do quadro";
inline constexpr char kConversionSizeInvalid[] = "Dimensões de conversão inválidas";
inline constexpr char kConversionUnsupported[] = "Conversão de quadro não suportada";
inline constexpr char kUnexpectedFrameSize[] = "Quadro com dimensões inesperadas";

// ---- encoders ----
inline constexpr char kEncoderOutOfMemory[] = "Memória insuficiente para o codificador";
inline constexpr char kBroadcastSizeInvalid[] = "Dimensões de transmissão inválidas";
inline constexpr char kNoCompatibleEncoder[] = "Nenhum codificador de hardware compatível";
inline constexpr char kEncoderMissing[] = "Codificador ausente desta instalação";
inline constexpr char kDeviceUnavailable[] = "Dispositivo indisponível";
inline constexpr char kNvencUnavailable[] = "O driver NVIDIA não disponibilizou o NVENC";
// Followed by the codec's name, ". " and the reason.
inline constexpr char kNoHardwareEncoderFor[] = "Não há codificador de hardware disponível para ";

// ---- application audio ----
inline constexpr char kPreferencesUnavailable[] = "Preferências indisponíveis";
inline constexpr char kProcessesUnavailable[] = "Não foi possível identificar os aplicativos";
// No sound server, or one that failed a request.
inline constexpr char kAudioUnavailable[] = "Áudio indisponível";
// More applications play than are captured at once; the first ones go on.
inline constexpr char kTooManyAudioApps[] = "Muitos aplicativos de áudio abertos";

}  // namespace kilu::capture::sentences
