// The page's media records and their rules: Options, Theme, ICE servers, ids and the session
// lookup.
#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/records.h"

namespace kilu::media {
namespace {

// Parses with the same strict parser the tests check below, and names the text when parsing fails.
Json parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return *value;
}

// Resolution 1080, 60 fps, bitrate 8000000, audio on, no room and no theme; each table case
// changes fields from this base.
Options valid_options() {
  return Options{1080, 60, 8'000'000, true, std::nullopt, std::nullopt};
}

// validate_options accepts resolution 720, 1080 and 2160, but not 1081, or 1440 at 120 fps. It
// accepts frame rates 60 and 120 but not 45, and a bitrate from 500000 to 100000000 inclusive. A
// room must be KILU- plus six upper-case letters or digits; lower case, five or seven characters,
// another prefix or an inner dash are refused. Every refusal carries the same text.
TEST(OptionsRules, ValidateTable) {
  struct Case {
    std::uint32_t resolution, fps, bitrate;
    std::optional<std::string> room;
    bool ok;
  };
  const Case cases[] = {
      {1080, 120, 8'000'000, std::nullopt, true},  {720, 120, 8'000'000, std::nullopt, true},
      {1440, 120, 8'000'000, std::nullopt, false}, {2160, 60, 8'000'000, std::nullopt, true},
      {1081, 60, 8'000'000, std::nullopt, false},  {1080, 45, 8'000'000, std::nullopt, false},
      {1080, 60, 500'000, std::nullopt, true},     {1080, 60, 499'999, std::nullopt, false},
      {1080, 60, 100'000'000, std::nullopt, true}, {1080, 60, 100'000'001, std::nullopt, false},
      {1080, 60, 8'000'000, "KILU-AB12Z9", true},  {1080, 60, 8'000'000, "KILU-AB12z9", false},
      {1080, 60, 8'000'000, "KILU-AB12Z", false},  {1080, 60, 8'000'000, "KILU-AB12Z90", false},
      {1080, 60, 8'000'000, "KILO-AB12Z9", false}, {1080, 60, 8'000'000, "KILU-AB-2Z9", false},
  };
  for (const auto& c : cases) {
    Options o = valid_options();
    o.resolution = c.resolution;
    o.fps = c.fps;
    o.bitrate = c.bitrate;
    o.room = c.room;
    Status s = validate_options(o);
    EXPECT_EQ(s.ok(), c.ok) << c.resolution << " " << c.fps << " " << c.bitrate << " "
                            << c.room.value_or("-");
    if (!s) {
      EXPECT_EQ(s.message(), "Qualidade inválida");
    }
  }
}

// read_options takes either an array of 4 to 6 elements in field order or an object. Unknown
// object keys are skipped, room and theme may be null or absent, and audio is required. A number
// is refused as u32 if it is negative, 2^32 or more, or fractional. error_part is a piece the
// refusal text must contain, such as the missing theme key tone.
TEST(OptionsReader, ShapesTable) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {R"([1080, 60, 8000000, true])", true, ""},
      {R"([1080, 60, 8000000, true, "KILU-ABCDEF"])", true, ""},
      {R"([1080, 60, 8000000, true, null, ["a","b","c","d","e","f","g","dark"]])", true, ""},
      {R"([1080, 60, 8000000])", false, "struct Options"},
      {R"([1080, 60, 8000000, true, null, null, 1])", false, "struct Options"},
      {R"({"resolution":1080,"fps":60,"bitrate":8000000,"audio":false,"extra":1})", true, ""},
      {R"({"resolution":1080,"fps":60,"bitrate":8000000,"audio":false,"room":null,"theme":null})", true, ""},
      {R"({"resolution":1080,"fps":60,"bitrate":8000000})", false, "audio"},
      {R"({"resolution":-1,"fps":60,"bitrate":8000000,"audio":false})", false, "u32"},
      {R"({"resolution":4294967296,"fps":60,"bitrate":8000000,"audio":false})", false, "u32"},
      {R"({"resolution":1080.5,"fps":60,"bitrate":8000000,"audio":false})", false, "u32"},
      {R"("1080p")", false, "struct Options"},
      {R"({"resolution":1080,"fps":60,"bitrate":8000000,"audio":false,"theme":{"background":"a","surface":"b","text":"c","muted":"d","line":"e","accent":"f","id":"g"}})",
       false, "tone"},
  };
  for (const auto& c : cases) {
    auto read = read_options(parse(c.json));
    EXPECT_EQ(read.ok(), c.ok) << c.json;
    if (!read) {
      EXPECT_NE(read.message().find(c.error_part), std::string::npos) << read.message();
    }
  }
  // A repeated key never reaches the reader: the strict parser refuses it.
  EXPECT_FALSE(parse_json(R"({"resolution":1080,"fps":60,"fps":30,"bitrate":1,"audio":true})"));
}

// The page reads these texts: an array of the wrong length names the range of lengths the record
// takes, and a key the record does not know is skipped.
TEST(OptionsReader, RefusalTextsNameTheRecordAndItsLengths) {
  using Outcome = std::string (*)(const Json&);  // empty when read, else the refusal's text
  // Captureless lambdas convert to the function pointer; on a refusal each reader runs twice, once
  // to test and once for the text.
  const Outcome options = [](const Json& v) { return read_options(v) ? "" : read_options(v).message(); };
  const Outcome theme = [](const Json& v) { return read_theme(v) ? "" : read_theme(v).message(); };
  const Outcome server = [](const Json& v) { return read_ice_server(v) ? "" : read_ice_server(v).message(); };
  const struct {
    Outcome read;
    const char* json;
    const char* error;
  } cases[] = {
      {options, "[1080,60]", "invalid length 2, expected struct Options with 4 to 6 elements"},
      {options, "[1080,60,8000000,true,null,null,1]",
       "invalid length 7, expected struct Options with 4 to 6 elements"},
      {theme, R"(["a","b","c"])", "invalid length 3, expected struct Theme with 8 elements"},
      {server, "[]", "invalid length 0, expected struct IceServer with 1 to 3 elements"},
      {server, R"({"urls":"stun:a","extra":{"deep":[1]}})", ""},
      {server, R"({"username":"u"})", "missing field `urls`"},
  };
  // An empty expected text means the value was read; the nested unknown key under extra is
  // skipped.
  for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.json)), c.error) << c.json;
}

// Keys may come in any order. to_json writes the declared field order with null for the absent
// room and theme, and writes the theme likewise in its own order, background first and tone last.
TEST(OptionsReader, WritesDeclaredOrderWithNulls) {
  auto read = read_options(parse(R"({"audio":true,"bitrate":900000,"fps":30,"resolution":720})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(dump_json(to_json(*read)),
            R"({"resolution":720,"fps":30,"bitrate":900000,"audio":true,"room":null,"theme":null})");
  auto themed = read_options(
      parse(R"([720,30,900000,false,"KILU-ABCDEF",{"tone":"dark","id":"frutiger-aero","accent":"#f",)"
            R"("line":"#e","muted":"#d","text":"#c","surface":"#b","background":"#a"}])"));
  ASSERT_TRUE(themed);
  EXPECT_EQ(dump_json(to_json(*themed)),
            R"({"resolution":720,"fps":30,"bitrate":900000,"audio":false,"room":"KILU-ABCDEF","theme":)"
            R"({"background":"#a","surface":"#b","text":"#c","muted":"#d","line":"#e","accent":"#f",)"
            R"("id":"frutiger-aero","tone":"dark"}})");
}

// An IceServer is read from an object or from an array of urls, username and credential. urls is
// one string or a list, and after check_ice_servers a missing username or credential is an empty
// string.
TEST(IceServers, ReaderShapes) {
  auto one = read_ice_servers(parse(R"([{"urls":"stun:a.example"}])"));
  ASSERT_TRUE(one);
  auto checked = check_ice_servers(*one);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->at(0), (CheckedIceServer{{"stun:a.example"}, "", ""}));

  auto as_array = read_ice_servers(parse(R"([[["turn:t.example","turns:t.example"],"u","p"]])"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(check_ice_servers(*as_array)->at(0),
            (CheckedIceServer{{"turn:t.example", "turns:t.example"}, "u", "p"}));
  // Written back by the same table, the addresses as they came: one, or a list.
  EXPECT_EQ(dump_json(to_json(one->at(0))), R"({"urls":"stun:a.example","username":"","credential":""})");
  EXPECT_EQ(dump_json(to_json(as_array->at(0))),
            R"({"urls":["turn:t.example","turns:t.example"],"username":"u","credential":"p"})");

  // An empty list passes. A numeric urls, a null username, missing urls, an empty inner array and
  // a bare object in place of a list are refused.
  EXPECT_TRUE(read_ice_servers(parse("[]")));
  auto bad_urls = read_ice_servers(parse(R"([{"urls":5}])"));
  ASSERT_FALSE(bad_urls);
  EXPECT_EQ(bad_urls.message(), "data did not match any variant of untagged enum IceUrls");
  EXPECT_FALSE(read_ice_servers(parse(R"([{"urls":"stun:a","username":null}])")));
  EXPECT_FALSE(read_ice_servers(parse(R"([{"username":"u"}])")));
  EXPECT_FALSE(read_ice_servers(parse(R"([[]])")));
  EXPECT_FALSE(read_ice_servers(parse(R"({"urls":"stun:a"})")));
}

// check_ice_servers allows up to 16 servers. Each needs 1 to 8 urls of at most 2048 bytes, a
// username of at most 1024 bytes and a credential of at most 4096. STUN in capitals and an http
// scheme are refused, and every refusal other than the count reads Servidor ICE inválido.
TEST(IceServers, CheckTable) {
  const std::string long_url = "stun:" + std::string(2043, 'a');  // 2048 bytes
  struct Case {
    std::vector<IceServer> servers;
    const char* error;  // empty: passes
  };
  // many(n) repeats one valid server n times; urls(n) is one server holding n copies of a turn
  // address.
  auto many = [](std::size_t n) { return std::vector<IceServer>(n, IceServer{IceUrls("stun:s"), "", ""}); };
  auto urls = [](std::size_t n) { return IceServer{IceUrls(std::vector<std::string>(n, "turn:t")), "", ""}; };
  const Case cases[] = {
      {many(16), ""},
      {many(17), "Muitos servidores ICE"},
      {{IceServer{IceUrls("STUN:s"), "", ""}}, "Servidor ICE inválido"},
      {{IceServer{IceUrls("http:s"), "", ""}}, "Servidor ICE inválido"},
      {{urls(0)}, "Servidor ICE inválido"},
      {{urls(8)}, ""},
      {{urls(9)}, "Servidor ICE inválido"},
      {{IceServer{IceUrls(long_url), "", ""}}, ""},
      {{IceServer{IceUrls(long_url + "a"), "", ""}}, "Servidor ICE inválido"},
      {{IceServer{IceUrls("turn:t"), std::string(1024, 'u'), std::string(4096, 'c')}}, ""},
      {{IceServer{IceUrls("turn:t"), std::string(1025, 'u'), ""}}, "Servidor ICE inválido"},
      {{IceServer{IceUrls("turn:t"), "", std::string(4097, 'c')}}, "Servidor ICE inválido"},
  };
  for (const auto& c : cases) {
    auto checked = check_ice_servers(c.servers);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked) << checked.message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.message(), c.error);
    }
  }
  // 17 servers are refused before any server is looked at.
  auto bad = many(17);
  bad[0].urls = IceUrls("bad");
  EXPECT_EQ(check_ice_servers(bad).message(), "Muitos servidores ICE");
}

// next_media_id counts up from native-1 with each call, whatever the id is then used for.
TEST(MediaIds, OneCounterForSourcesAndSessions) {
  MediaState state;
  EXPECT_EQ(state.next_media_id(), "native-1");
  state.next_media_id();
  state.next_media_id();
  state.next_media_id();  // three sources, one session
  // The fifth call gives native-5.
  EXPECT_EQ(state.next_media_id(), "native-5");
}

// find_session answers only for the session made current and still live. Before one exists, after
// end(), and for ids that merely share a prefix, such as native-10 or native-, it returns
// Transmissão encerrada.
TEST(FindSession, MatchesOnlyTheLiveCurrentSession) {
  MediaState state;
  EXPECT_EQ(state.find_session("native-1").message(), "Transmissão encerrada");
  auto session = make_media_session({"native-1", {CodecKind::h264}, valid_options(), nullptr});
  ASSERT_TRUE(session);
  // make_current takes the session and the state's present reset count and is run here as a task;
  // its result must be ok.
  ASSERT_TRUE(testing::run_task(state.make_current(*session, state.reset_count())));
  auto found = state.find_session("native-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), session->get());
  EXPECT_EQ(state.find_session("native-10").message(), "Transmissão encerrada");
  EXPECT_EQ(state.find_session("native-").message(), "Transmissão encerrada");
  (*session)->end();
  EXPECT_EQ(state.find_session("native-1").message(), "Transmissão encerrada");
}

}  // namespace
}  // namespace kilu::media
