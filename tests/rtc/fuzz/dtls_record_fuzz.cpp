// Datagrams from a peer's address while the DTLS handshake runs; whatever is kept is DTLS.
#include <cstddef>
#include <cstdint>

#include "rtc/dtls_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kilu::rtc;
  const ByteView datagram(data, size);
  const bool dtls = looks_like_dtls(datagram);
  for (const DtlsRole sender : {DtlsRole::client, DtlsRole::server})
    if (fits_the_handshake(datagram, sender) && !dtls) __builtin_trap();
  return 0;
}
