/*
 * Builds the bootstrap script injected into pages, plus the native helpers that make and check its
 * token and decode what it sends. The script wraps the web channel library, queues calls until the
 * channel connects, tags each call with a per-document nonce and counter, and settles the matching
 * pending promise when a reply with that id arrives. The token is baked into the script text;
 * payloads arrive as a kind plus text and are decoded by kind.
 */
#include "shell/page_ipc.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "base/crypto.h"

namespace kilu::shell {

std::string page_ipc_script(std::string_view channel_library, std::string_view token) {
  std::string script;
  script += "(()=>{'use strict';";
  // Runs only in the top window and only once: a second run, or a page that already owns the
  // global, leaves everything as it is.
  script += "if(window!==window.top||Object.prototype.hasOwnProperty.call(window,'";
  script += kPageIpcGlobal;
  script += "'))return;";
  script += "const transport=window.qt&&window.qt.webChannelTransport;if(!transport)return;";
  // Embedded as a JSON string literal, which is also a valid JavaScript string, so quotes or
  // backslashes in the token cannot end the literal early.
  script += "const token=" + json_string_literal(token) + ";";
  // The client library, private to this closure.
  script += "const QWebChannel=(()=>{const module=undefined;";
  script += channel_library;
  // The newline closes any trailing line comment in the library and the semicolon ends its last
  // statement before the return.
  script += "\n;return QWebChannel;})();";
  script += R"JS(
const nonce=Array.from(crypto.getRandomValues(new Uint32Array(2)),n=>n.toString(16)).join('');
const pending=new Map();const queued=[];let bridge=null;let next=0;
new QWebChannel(transport,(channel)=>{
  bridge=channel.objects[)JS";
  script += json_string_literal(kBridgeObjectName);
  script += R"JS(];
  bridge.reply.connect((id,ok,text)=>{
    const entry=pending.get(id);if(!entry)return;pending.delete(id);
    let value=null;try{value=JSON.parse(text);}catch(e){value=text;}
    if(ok)entry.resolve(value);else entry.reject(value);
  });
  for(const send of queued.splice(0))send();
});
const encodeBytes=(args)=>{
  const view=args instanceof ArrayBuffer?new Uint8Array(args):new Uint8Array(args.buffer,args.byteOffset,args.byteLength);
  let text='';for(let i=0;i<view.length;i+=32768)text+=String.fromCharCode.apply(null,view.subarray(i,i+32768));
  return btoa(text);
};
const invoke=(command,args)=>new Promise((resolve,reject)=>{
  let kind='json';let payload;
  try{
    if(args instanceof ArrayBuffer||ArrayBuffer.isView(args)){kind='bytes';payload=encodeBytes(args);}
    else{payload=JSON.stringify(args===undefined?{}:args);if(payload===undefined)payload='null';}
  }catch(e){reject(String(e&&e.message||e));return;}
  const id=nonce+':'+(++next);
  pending.set(id,{resolve,reject});
  const send=()=>bridge.call(token,id,String(command),kind,payload);
  if(bridge)send();else queued.push(send);
});
Object.defineProperty(window,)JS";
  script += json_string_literal(kPageIpcGlobal);
  script += R"JS(,{value:Object.freeze({invoke}),writable:false,configurable:false,enumerable:false});
})();
)JS";
  return script;
}

std::string new_ipc_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the IPC token");
  }
  return to_hex(bytes);
}

bool token_matches(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing, not even an empty given one; the loop ORs every byte
  // difference without stopping early.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

// For "json" the bytes stay empty; for "bytes" the JSON is a default value, so callers tell the
// kinds apart by whether bytes is set.
Result<DecodedPayload> decode_payload(std::string_view kind, std::string_view payload) {
  if (kind == "json") {
    auto parsed = parse_json(payload);
    if (!parsed) return parsed.error();
    return DecodedPayload{std::move(parsed).value(), std::nullopt};
  }
  if (kind == "bytes") {
    auto bytes = base64_decode(payload);
    if (!bytes) return bytes.error();
    return DecodedPayload{Json(), std::move(bytes).value()};
  }
  return Error("unknown IPC payload kind");
}

}  // namespace kilu::shell
