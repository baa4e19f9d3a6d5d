/*
 * Parses and prints ICE candidate attribute lines. parse_candidate trims the line, drops an
 * optional "a=" and the required "candidate:" prefix, splits on whitespace and checks the eight
 * fixed fields in order, failing at the first bad one with an error whose detail names that field.
 * Trailing key/value pairs only set raddr and rport. CandidateLine::to_string writes the fields
 * back in the same order, and is_mdns applies the same name test the parser uses for addresses.
 */
#include "rtc/candidate.h"

#include <arpa/inet.h>

#include "rtc/sentences.h"
#include "rtc/text.h"

namespace kilu::rtc {

namespace {

Error invalid(std::string_view why) {
  return error_with_detail(sentences::kInvalidCandidate, why);
}

// inet_pton returns 1 only for a complete literal of that family; buf holds an IPv6 address and is
// then discarded.
bool is_ip_literal(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_mdns_name(std::string_view s) {
  // At least one character must come before ".local", and the suffix test ignores case, so
  // "Box.LOCAL" passes.
  if (s.size() < 7 || s.size() > 255 || ascii_lower(s.substr(s.size() - 6)) != ".local") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

const char* to_string(CandidateType t) {
  switch (t) {
    case CandidateType::host:
      return "host";
    case CandidateType::server_reflexive:
      return "srflx";
    case CandidateType::peer_reflexive:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  // Reached only for a value outside the four enumerators.
  return "host";
}

bool CandidateLine::is_mdns() const {
  return is_mdns_name(address);
}

std::string CandidateLine::to_string() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " + transport + " " +
                  std::to_string(priority) + " " + address + " " + std::to_string(port) + " typ " +
                  rtc::to_string(type);
  // Host candidates never print raddr or rport, even when set.
  if (type != CandidateType::host && !related_address.empty())
    s += " raddr " + related_address + " rport " + std::to_string(related_port);
  return s;
}

Result<CandidateLine> parse_candidate(std::string_view line) {
  line = trim(line);
  // The length cap applies after trimming and before any splitting.
  if (line.size() > 1024) return invalid("longo demais");
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return invalid("prefixo");
  line.remove_prefix(10);
  auto w = split_ws(line);
  if (w.size() < 8 || w[6] != "typ") return invalid("campos");
  CandidateLine c;
  if (w[0].empty() || w[0].size() > 32) return invalid("foundation");
  c.foundation = std::string(w[0]);
  auto component = parse_uint<std::uint16_t>(w[1]);
  if (!component || *component < 1 || *component > 256) return invalid("componente");
  c.component = *component;
  // Lower-cased before the check, so "UDP" is accepted and stored as "udp".
  c.transport = ascii_lower(w[2]);
  if (c.transport != "udp" && c.transport != "tcp") return invalid("transporte");
  auto priority = parse_uint<std::uint32_t>(w[3]);
  if (!priority) return invalid("prioridade");
  c.priority = *priority;
  c.address = std::string(w[4]);
  if (!is_ip_literal(c.address) && !is_mdns_name(c.address)) return invalid("endereço");
  auto port = parse_uint<std::uint16_t>(w[5]);
  if (!port) return invalid("porta");
  c.port = *port;
  if (w[7] == "host")
    c.type = CandidateType::host;
  else if (w[7] == "srflx")
    c.type = CandidateType::server_reflexive;
  else if (w[7] == "prflx")
    c.type = CandidateType::peer_reflexive;
  else if (w[7] == "relay")
    c.type = CandidateType::relay;
  else
    return invalid("tipo");
  // Pairs are read from index 8 on: unknown keys are skipped with their value, an odd last word is
  // ignored, a repeated key keeps its last value, and raddr is not validated.
  for (std::size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "raddr") {
      c.related_address = std::string(w[i + 1]);
    } else if (w[i] == "rport") {
      auto rp = parse_uint<std::uint16_t>(w[i + 1]);
      if (!rp) return invalid("rport");
      c.related_port = *rp;
    }
  }
  return c;
}

}  // namespace kilu::rtc
