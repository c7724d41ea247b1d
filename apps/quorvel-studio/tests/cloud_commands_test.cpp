// The page's cloud commands against the loopback stand-in: the catalogue's marks, publishing,
// news and support messages.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "commands_rig.hpp"
#include "firmware_fixture.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/os/firmware_sim.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"
#include "stand_in_rig.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
using tools::Fault;
using tools::RouteFault;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the tests below: a command runs through `rig`, its requests end up in `stand_in`,
// and each test checks both the answer given to the page and the requests recorded. Every test
// gets a fresh pair, so faults and canned answers do not carry over.
class CloudCommands : public ::testing::Test {
 protected:
  // A real random source is needed because SupportMessages expects two calls to send different
  // nonces; that test later swaps in sources of its own.
  CloudCommands() {
    rig.manage_all();
    testing::use_stand_in(rig, stand_in);
    rig.dispatcher->services().random = crypto::system_random;
  }
  // The firmware table belongs to the process, not to the fixture, so a serial spoiled by
  // junk_board_serial() would otherwise reach the next test.
  ~CloudCommands() override { os::sim::reset_firmware_table(); }

  shell::InvokeResult answer(std::string cmd, std::string args = "{}") {
    return rig.answer(std::move(cmd), std::move(args));
  }
  // Wraps an error text so that EXPECT_EQ can tell it from a success: a bare string literal
  // compares with the answer's value, text() with its error.
  static shell::InvokeResult text(std::string t) { return std::unexpected(std::move(t)); }
  // value() throws when there is no id, so call this only while the board serial is usable.
  std::string device() { return cloud::CloudClient::make().device_id.value(); }
  // Answers the next GetRack with `rack` from the session's side.
  std::thread serve_rack(StudioRack rack) {
    // The thread takes one command from the session's channel and ends; a command other than
    // GetRack is swallowed without a reply. It uses `rig`, so the caller must join it, and do so
    // before an ASSERT that could return early: destroying a joinable std::thread ends the
    // process.
    return std::thread([this, rack = std::move(rack)]() mutable {
      auto c = rig.session_rx.recv();
      if (!c) return;
      if (auto* get = std::get_if<SessionCommand::GetRack>(&c->value)) get->reply.send(rack);
    });
  }

  CommandRig rig;
  tools::CloudStandIn stand_in;
};

// Filled by position, so the values must follow the order of RackSlot's fields. Name and path
// derive from `cid`, which lets the expected bodies be written out by hand.
RackSlot slot(std::string cid, bool bypass, std::optional<Quick> quick) {
  return RackSlot{"/plugins/" + cid + ".vst3",
                  cid,
                  "Name " + cid,
                  "Vendor",
                  bypass,
                  "c3RhdGU=",
                  std::move(quick)};
}

TEST_F(CloudCommands, CatalogueMarks) {
  // The identifier is all upper case here and mixed case in the catalogue's first need; the two
  // must still match, so EQ is not listed as missing.
  rig.plugins = {InstalledPlugin{"/p/eq.vst3", "0123456789ABCDEF0123456789ABCDEF", "EQ", "V",
                                 "eq.vst3", "VST3"}};
  const fs::path studio = app_data_dir() / "studio";
  // White space around the record is allowed, unlike the trailing "x" tried further down.
  testing::write_file(studio / "vesko-applied.json", " {\"id\": \"f1\", \"version\": 2}\n");
  stand_in.set_catalog(R"([
    {"id":"f1","name":"Voice","version":3,"needs":[
       {"cid":"0123456789abcdef0123456789ABCDEF","name":"EQ"},
       {"cid":"11","name":"Gate"},{"cid":"12","name":"Gate"},{"cid":"13","name":"Comp"},
       {"cid":"14","name":"Gate","vendor":"G"}],
     "missing":["junk"],"update":false,"extra":1},
    {"id":"f1","name":"Same","version":2,"description":"d","category":"c","needs":[]},
    {"id":"F1","name":"Case","version":9,"needs":[],"update":true},
    ["f2","Array",1,"","",[["0123456789ABCDEF0123456789ABCDEF","EQ"]]]
  ])");
  // Both marks are worked out locally; the "missing" and "update" sent by the service are dropped.
  // Version 3 against the applied 2 gives an update, 2 against 2 does not, and "F1" does not match
  // "f1". Only neighbouring repeats in `missing` merge: Gate, Gate, Comp, Gate becomes Gate, Comp,
  // Gate.
  EXPECT_EQ(answer("vesko_filters"),
            R"([{"id":"f1","name":"Voice","version":3,"description":"","category":"","needs":[)"
            R"({"cid":"0123456789abcdef0123456789ABCDEF","name":"EQ","vendor":""},)"
            R"({"cid":"11","name":"Gate","vendor":""},{"cid":"12","name":"Gate","vendor":""},)"
            R"({"cid":"13","name":"Comp","vendor":""},{"cid":"14","name":"Gate","vendor":"G"}],)"
            R"("missing":["Gate","Comp","Gate"],"update":true},)"
            R"({"id":"f1","name":"Same","version":2,"description":"d","category":"c","needs":[],)"
            R"("missing":[],"update":false},)"
            R"({"id":"F1","name":"Case","version":9,"description":"","category":"","needs":[],)"
            R"("missing":[],"update":false},)"
            R"({"id":"f2","name":"Array","version":1,"description":"","category":"","needs":[)"
            R"({"cid":"0123456789ABCDEF0123456789ABCDEF","name":"EQ","vendor":""}],)"
            R"("missing":[],"update":false}])");

  // An applied record with anything after it, or a version of -1, counts as none.
  for (const char* applied : {R"({"id":"f1","version":2} x)", R"({"id":"f1","version":-1})"}) {
    // The catalogue still offers f1 in version 3, so a record accepted as version 2 or -1 would
    // show an update. The file is read again for each call.
    testing::write_file(studio / "vesko-applied.json", applied);
    auto r = answer("vesko_filters");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->find(R"("update":true)"), std::string::npos) << applied;
  }
  // Without installed plug-ins every need is missing, in order.
  rig.plugins.clear();
  stand_in.set_catalog(R"([{"id":"a","name":"A","version":1,"needs":[{"cid":"1","name":"X"},)"
                       R"({"cid":"2","name":"Y"}]}])");
  EXPECT_NE(answer("vesko_filters")->find(R"("missing":["X","Y"])"), std::string::npos);

  // The whole catalogue is refused for one bad entry, or without a list.
  for (const char* filters :
       {R"([{"id":"a","name":"A","version":1.5,"needs":[]}])",
        R"([{"id":"a","name":"A","version":1,"description":null,"needs":[]}])",
        R"([{"id":"a","name":"A","version":1}])",
        R"([{"id":"a","id":"b","name":"A","version":1,"needs":[]}])", "null", "{}"}) {
    // An absent description is fine, as the first catalogue shows, but null is not. Unknown keys
    // are ignored, yet a repeated key spoils the entry.
    stand_in.set_catalog(filters);
    EXPECT_EQ(answer("vesko_filters"), text("bad_answer")) << filters;
  }
  stand_in.set_catalog("[]");
  EXPECT_EQ(answer("vesko_filters"), "[]");
  // The envelope is labelled "news" here, so even a valid empty list is refused: the kind must fit
  // the route.
  stand_in.set_fault("GET /v1/filters", RouteFault{Fault::wrong_kind, 0, "", "news"});
  EXPECT_EQ(answer("vesko_filters"), text("bad_answer"));
  // The catalogue needs no device id.
  stand_in.clear_faults();
  testing::junk_board_serial();
  EXPECT_EQ(answer("vesko_filters"), "[]");
}

TEST_F(CloudCommands, PublisherPairAndSend) {
  StudioRack rack;
  rack.slots = {slot("A1", false, Quick{7, "Drive", 0.25, "25 %"}), slot("B2", true, std::nullopt),
                slot("C3", false, std::nullopt)};
  rack.ai_focus = true;
  // Rounded to hundredths this becomes 0.76f, which the body below prints widened to a double:
  // 0.7599999904632568.
  rack.ai_focus_amount = 0.755f;
  // A channel's chain is not part of what is published: D4 must not appear in the body below.
  rack.mixes["Game"].slots = {slot("D4", false, std::nullopt)};
  stand_in.set_publish_answer(R"({"version": 7})");
  auto session = serve_rack(rack);
  // The answer to the page is the bare version number, not the service's object.
  EXPECT_EQ(answer("publisher_send", R"({"name": "My voice", "description": ""})"), "7");
  session.join();
  ASSERT_EQ(stand_in.requests().size(), 1u);
  const auto sent = stand_in.requests()[0];
  EXPECT_EQ(sent.path, "/v1/studio/filters");
  const std::string slot_a =
      R"({"bypass":false,"cid":"A1","name":"Name A1","quick":{"id":7,"text":"25 %","title":"Drive",)"
      R"("value":0.25},"state_b64":"c3RhdGU=","vendor":"Vendor"})";
  // The body is compared byte for byte: keys are in alphabetical order at every level, a slot
  // without a quick control has null, and the category is sent empty although the page gave none.
  EXPECT_EQ(
      sent.body,
      R"({"config":{"category":"","description":"","focus":{"amount":0.7599999904632568,)"
      R"("on":true},"schema":1,"slots":[)" +
          slot_a +
          R"(,{"bypass":true,"cid":"B2","name":"Name B2","quick":null,"state_b64":"c3RhdGU=",)"
          R"("vendor":"Vendor"},{"bypass":false,"cid":"C3","name":"Name C3","quick":null,)"
          R"("state_b64":"c3RhdGU=","vendor":"Vendor"}]},"device":")" +
          device() + R"(","name":"My voice"})");

  // The amount: clamped to 0..1 (not a number: 1) before it is rounded to hundredths.
  struct Amount {
    float in;
    double out;
  };
  // For example, 0.333 rounds to 0.33f, which is 0.33000001311302185 as a double. Widening a float
  // is exact, so the values can be compared without a tolerance.
  for (Amount a : {Amount{1.0f, 1.0}, Amount{0.333f, 0.33000001311302185}, Amount{1.7f, 1.0},
                   Amount{-0.2f, 0.0}, Amount{std::nanf(""), 1.0},
                   Amount{std::numeric_limits<float>::infinity(), 1.0}}) {
    EXPECT_EQ(cloud::published_focus_amount(a.in), static_cast<float>(a.out)) << a.in;
    rack.ai_focus_amount = a.in;
    EXPECT_EQ(cloud::publish_config(rack, "d").find("focus")->find("amount")->as_f64(), a.out);
  }

  // The service's version must be a whole number.
  for (const char* bad :
       {R"({"version": "7"})", R"({"version": -1})", R"({"version": 7.5})", "{}", "[7]"}) {
    stand_in.set_publish_answer(bad);
    // serve_rack() answers a single GetRack, so every send needs a new thread.
    auto s = serve_rack(rack);
    EXPECT_EQ(answer("publisher_send", R"({"name": "n", "description": "d"})"), text("bad_answer"))
        << bad;
    s.join();
  }
  // The service's own error code reaches the page unchanged.
  stand_in.set_fault("POST /v1/studio/filters",
                     RouteFault{Fault::error_code, 403, "not_publisher"});
  auto s = serve_rack(rack);
  EXPECT_EQ(answer("publisher_send", R"({"name": "n", "description": "d"})"),
            text("not_publisher"));
  s.join();

  // Pairing sends the code as given and answers null for any success.
  stand_in.clear_requests();
  for (const char* reply : {"{}", "[]", "null"}) {
    stand_in.set_pair_answer(reply);
    EXPECT_EQ(answer("publisher_pair", R"({"code": " 12 34 "})"), "null");
  }
  EXPECT_EQ(stand_in.requests()[0].body, R"({"code":" 12 34 ","device":")" + device() + R"("})");
  stand_in.set_fault("POST /v1/studio/pair", RouteFault{Fault::error_code, 400, "bad_code"});
  // An empty code is not stopped locally; the refusal comes from the service.
  EXPECT_EQ(answer("publisher_pair", R"({"code": ""})"), text("bad_code"));
}

TEST_F(CloudCommands, PublisherWithoutSerialOrRack) {
  stand_in.clear_requests();
  // Only channel chains: "no_filters", also on a board without a usable serial.
  StudioRack chains;
  chains.mixes["Chat"].slots = {slot("D4", false, std::nullopt)};
  testing::junk_board_serial();
  // The rack is fetched and checked before the serial, so the missing filters are reported first.
  auto s = serve_rack(chains);
  EXPECT_EQ(answer("publisher_send", R"({"name": "n", "description": "d"})"), text("no_filters"));
  s.join();
  StudioRack one;
  one.slots = {slot("A1", false, std::nullopt)};
  // Assigning to a std::thread that is still joinable ends the process, hence the join just above.
  s = serve_rack(one);
  EXPECT_EQ(answer("publisher_send", R"({"name": "n", "description": "d"})"),
            text("no_board_serial"));
  s.join();
  // Pairing does not ask for the rack, so no session thread is needed.
  EXPECT_EQ(answer("publisher_pair", R"({"code": "1"})"), text("no_board_serial"));
  EXPECT_EQ(answer("support_send", R"({"text": "hi"})"), text("no_board_serial"));
  EXPECT_EQ(answer("support_list"), text("no_board_serial"));
  EXPECT_TRUE(stand_in.requests().empty());

  // A session that does not give its rack within 20 s: nothing is sent.
  os::sim::reset_firmware_table();
  // With the serial usable again, the silent session is the only reason left to fail. The command
  // runs on its own thread because this one has to move the clock.
  auto call = rig.call("publisher_send", R"({"name": "n", "description": "d"})");
  auto worker = rig.run_next_task_on_thread();
  // Advancing before the command sleeps would start its 20 s from the later time, and the wait
  // below would not end.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  rig.clock.advance(20s);
  EXPECT_EQ(call.slot->wait(), text("the audio engine did not answer"));
  worker.join();
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(CloudCommands, News) {
  stand_in.set_news(R"([{"id":"n2","en":"Hello","ar":"مرحبا","x":1},["n1","ع","E"],)"
                    R"({"id":"n2","ar":"","en":""}])");
  // The short form is ordered id, ar, en, and objects come out in that order whatever order they
  // arrived in. Repeated ids and empty texts are kept.
  EXPECT_EQ(answer("vesko_news"), R"([{"id":"n2","ar":"مرحبا","en":"Hello"},)"
                                  R"({"id":"n1","ar":"ع","en":"E"},{"id":"n2","ar":"","en":""}])");
  EXPECT_EQ(stand_in.requests().back().method, "GET");
  EXPECT_EQ(stand_in.requests().back().path, "/v1/news");
  // A short-form entry must have exactly three items, whereas an object may carry unknown keys.
  for (const char* items : {R"([{"id":"n","en":"e"}])", R"([{"id":1,"ar":"a","en":"e"}])",
                            R"([["n","a"]])", R"([["n","a","e","x"]])", "null"}) {
    stand_in.set_news(items);
    EXPECT_EQ(answer("vesko_news"), text("bad_answer")) << items;
  }
  stand_in.set_news("[]");
  EXPECT_EQ(answer("vesko_news"), "[]");
  // The list itself is valid here, so each refusal is due to the envelope. "News" shows that the
  // kind is compared with regard to case.
  for (RouteFault f :
       {RouteFault{Fault::unsigned_answer}, RouteFault{Fault::signed_number},
        RouteFault{Fault::bad_signature}, RouteFault{Fault::wrong_kind, 0, "", "News"},
        RouteFault{Fault::wrong_kind, 0, "", "support"}}) {
    stand_in.set_fault("GET /v1/news", f);
    EXPECT_EQ(answer("vesko_news"), text("bad_answer"));
  }
  stand_in.set_fault("GET /v1/news", RouteFault{Fault::error_code, 503, "maintenance"});
  EXPECT_EQ(answer("vesko_news"), text("maintenance"));
  // News works without a device id.
  stand_in.clear_faults();
  testing::junk_board_serial();
  EXPECT_EQ(answer("vesko_news"), "[]");
}

TEST_F(CloudCommands, SupportMessages) {
  // The text goes out unchanged; any successful answer is null.
  stand_in.set_support_send_answer("[1]");
  EXPECT_EQ(answer("support_send", R"({"text": "  help \n"})"), "null");
  // An empty message is sent too, as the count of two requests below confirms.
  EXPECT_EQ(answer("support_send", R"({"text": ""})"), "null");
  auto sent = stand_in.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"device":")" + device() + R"(","text":"  help \n"})");
  stand_in.set_fault("POST /v1/support/send",
                     RouteFault{Fault::error_code, 429, "too_many_messages"});
  EXPECT_EQ(answer("support_send", R"({"text": "x"})"), text("too_many_messages"));

  // The short form is ordered id, at, vesko, text.
  stand_in.set_messages(R"([{"id":9,"at":1700000000,"vesko":true,"text":"Hi","x":[]},)"
                        R"([3,1,false,"Me"]])");
  const std::string list = R"([{"id":9,"at":1700000000,"vesko":true,"text":"Hi"},)"
                           R"({"id":3,"at":1,"vesko":false,"text":"Me"}])";
  stand_in.clear_requests();
  EXPECT_EQ(answer("support_list"), list);
  EXPECT_EQ(answer("support_list"), list);
  // A fresh nonce of 32 lower-case hex digits for every call.
  auto asked = stand_in.requests();
  ASSERT_EQ(asked.size(), 2u);
  // Also checks the device id in each request it reads; value() throws if the body is not valid
  // JSON.
  auto nonce_of = [&](const tools::RecordedRequest& r) {
    auto v = base::json::parse(r.body).value();
    EXPECT_EQ(v.find("device")->as_string(), device());
    return v.find("nonce")->as_string();
  };
  const std::string n1 = nonce_of(asked[0]), n2 = nonce_of(asked[1]);
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_EQ(n1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(n1, n2);

  // Replayed, upper-case or missing nonces, and other faults of the envelope, are refused.
  for (RouteFault f :
       {RouteFault{Fault::stale_nonce}, RouteFault{Fault::upper_nonce}, RouteFault{Fault::no_nonce},
        RouteFault{Fault::bad_signature}, RouteFault{Fault::unsigned_answer},
        RouteFault{Fault::wrong_kind, 0, "", "news"}}) {
    stand_in.set_fault("POST /v1/support/list", f);
    EXPECT_EQ(answer("support_list"), text("bad_answer")) << static_cast<int>(f.fault);
  }
  stand_in.clear_faults();
  // Ids must be whole and not negative, `vesko` must be a real boolean rather than 1, and the text
  // may not be absent.
  for (const char* items :
       {R"([{"id":-1,"at":1,"vesko":true,"text":"t"}])",
        R"([{"id":1.5,"at":1,"vesko":true,"text":"t"}])",
        R"([{"id":1,"at":1,"vesko":1,"text":"t"}])", R"([{"id":1,"at":1,"vesko":true}])", "null"}) {
    stand_in.set_messages(items);
    EXPECT_EQ(answer("support_list"), text("bad_answer")) << items;
  }
  stand_in.set_messages("[]");
  EXPECT_EQ(answer("support_list"), "[]");

  // A failing random source: nothing is sent.
  stand_in.clear_requests();
  rig.dispatcher->services().random = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(answer("support_list"), text("no random numbers"));
  EXPECT_TRUE(stand_in.requests().empty());
  // A fixed source shows the encoding: 16 bytes, two digits each.
  rig.dispatcher->services().random = [](std::span<std::uint8_t> out) {
    // Multiplying by 17 doubles the hex digit: byte 1 is 0x11 and byte 15 is 255, or 0xff, so the
    // order of the bytes can be read off the nonce.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
    return true;
  };
  EXPECT_EQ(answer("support_list"), "[]");
  EXPECT_EQ(nonce_of(stand_in.requests().back()), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace quorvel::studio::commands
#endif
