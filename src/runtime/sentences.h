// The runtime's sentences: what a caller is answered when a lock was broken or blocking work never
// ran or failed. Each is written here once.
#pragma once

namespace kilu::runtime::sentences {

inline constexpr char kBrokenLockMessage[] = "Trava indisponível";
inline constexpr char kBlockingFailedMessage[] = "Tarefa interrompida";

}  // namespace kilu::runtime::sentences
