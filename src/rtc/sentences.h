// The WebRTC stack's sentences, in one table: the errors its calls return, which may reach the
// page (a refused offer, a candidate of another session). Parsers add a detail after a colon
// (error_with_detail), such as "versão" or "SR curto": the details are not sentences of their own
// and stay beside their parsers, opening in lower case or with the field's acronym.
#pragma once

namespace kilu::rtc::sentences {

inline constexpr char kConnectionClosed[] = "Conexão encerrada";
inline constexpr char kTrackAfterNegotiation[] = "Faixa adicionada depois da negociação";
inline constexpr char kTrackWithoutId[] = "Faixa sem identificador";
inline constexpr char kRepeatedSsrc[] = "SSRC repetido";
inline constexpr char kOnlyRemoteOffers[] = "Apenas ofertas remotas são aceitas";
inline constexpr char kInvalidSignalingState[] = "Estado de sinalização inválido para a oferta";
inline constexpr char kNoRemoteOffer[] = "Nenhuma oferta remota para responder";
inline constexpr char kNoPendingAnswer[] = "Nenhuma resposta local pendente";
inline constexpr char kAnswerDiffers[] = "Resposta local diferente da criada";
inline constexpr char kCandidateBeforeDescription[] = "Candidato ICE antes da descrição remota";
inline constexpr char kCandidateOfAnotherSession[] = "Candidato ICE de outra sessão";
inline constexpr char kInvalidCandidate[] = "Candidato ICE inválido";
inline constexpr char kTooManyIceServers[] = "Servidores ICE demais";
inline constexpr char kIceServerNotFound[] = "Servidor ICE não encontrado";
inline constexpr char kInvalidIceServer[] = "Servidor ICE inválido";
inline constexpr char kInvalidLocalAddress[] = "Endereço local inválido";
inline constexpr char kInvalidDescription[] = "Descrição SDP inválida";
inline constexpr char kNotAnOffer[] = "Descrição remota não é uma oferta";
inline constexpr char kNoAcceptableMedia[] = "Nenhuma mídia da oferta pode ser aceita";
inline constexpr char kOfferWithoutIceCredentials[] = "Oferta sem credenciais ICE";
inline constexpr char kOfferWithoutFingerprint[] = "Oferta sem fingerprint DTLS";
inline constexpr char kOfferWithWeakFingerprint[] = "Oferta com fingerprint DTLS fraco";
inline constexpr char kOfferWithInvalidDtlsRole[] = "Oferta com papel DTLS inválido";
inline constexpr char kDtlsFailure[] = "Falha no DTLS";
inline constexpr char kIceFailure[] = "Falha no ICE";
inline constexpr char kSrtpFailure[] = "Falha no SRTP";
inline constexpr char kSrtpShortPacket[] = "Falha no SRTP: pacote curto";
inline constexpr char kSrtpPacketTooLarge[] = "Falha no SRTP: pacote grande demais";
inline constexpr char kSrtpKeySize[] = "Falha no SRTP: chave de tamanho errado";
inline constexpr char kInvalidRtp[] = "Pacote RTP inválido";
inline constexpr char kInvalidRtcp[] = "Pacote RTCP inválido";
inline constexpr char kInvalidTransportFeedback[] = "Retorno de transporte inválido";
inline constexpr char kPacketizingFailure[] = "Falha ao empacotar mídia";
inline constexpr char kInvalidInterceptor[] = "Interceptador inválido";
inline constexpr char kTooManyInterceptors[] = "Interceptadores demais";

}  // namespace kilu::rtc::sentences
