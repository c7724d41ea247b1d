// Exchanges with the service through the real HTTPS client against the loopback stand-in: the
// failure table, what goes out byte for byte, and signed envelopes.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"

namespace quorvel::studio::cloud {
namespace {

namespace json = base::json;
using tools::Alphabet;
using tools::Fault;
using tools::RouteFault;
using namespace std::chrono_literals;

struct Service {
  tools::CloudStandIn stand_in;
  CloudClient client(std::string base = {}) const {
    return testing::make_cloud_client({base.empty() ? stand_in.base_url() : base,
                                       stand_in.public_key_text(), stand_in.ca_file(), 2000ms,
                                       1500ms});
  }
};

// Errors stay errors instead of becoming text, so the JSON value null (text "null") cannot be
// mistaken for a failure. Values are compared as rewritten JSON, which makes spacing and member
// order on the wire irrelevant.
std::expected<std::string, std::string> text_of(const CloudAnswer& a) {
  if (!a) return std::unexpected(a.error());
  return json::write(*a);
}

// The rule behind the table: an error text sent by the service comes back unchanged, even when it
// is empty, and an answer that is broken, late or not JSON becomes "offline". "bad_answer" is kept
// for a body over the size limit.
TEST(CloudExchange, FailureTable) {
  Service s;
  const CloudClient c = s.client();
  const auto offline = std::unexpected(std::string("offline"));
  const auto bad = std::unexpected(std::string("bad_answer"));
  struct Case {
    const char* what;
    RouteFault fault;
    std::expected<std::string, std::string> answer;
  };
  // The 2500 ms delay of the slow row exceeds both times given to the client in Service, 2000 ms
  // and 1500 ms. Shortening it below them would turn that row into an ordinary answer.
  const Case cases[] = {
      {"404 with an error text",
       {Fault::error_code, 404, "filter_not_found"},
       std::unexpected(std::string("filter_not_found"))},
      {"500 with an empty error text",
       {Fault::error_code, 500, ""},
       std::unexpected(std::string())},
      {"error that is no text", {Fault::error_number}, offline},
      {"HTML page", {Fault::html}, offline},
      {"empty body", {Fault::empty}, offline},
      {"JSON null", {Fault::json_null}, "null"},
      {"redirect not followed",
       {Fault::redirect, 302, "moved"},
       std::unexpected(std::string("moved"))},
      {"answer after the limit", {Fault::slow, 0, "", "", 2500ms}, offline},
      {"answer broken off", {Fault::broken}, offline},
  };
  for (const Case& k : cases) {
    s.stand_in.set_fault("GET /v1/news", k.fault);
    // The record is emptied for each row so that the count below covers this call alone. Exactly
    // one request means that a failure is not retried and that the redirect leads to no second
    // request.
    s.stand_in.clear_requests();
    EXPECT_EQ(text_of(c.request("/v1/news", std::nullopt)), k.answer) << k.what;
    EXPECT_EQ(s.stand_in.requests().size(), 1u) << k.what;
  }
  // 16,777,216 bytes are read whole; one more is refused (a client with time for 16 MiB).
  // Hang guards only: a loaded machine has taken over 20 s for the largest answer.
  const CloudClient patient = testing::make_cloud_client(
      {s.stand_in.base_url(), s.stand_in.public_key_text(), s.stand_in.ca_file(), 30000ms, 240000ms});
  s.stand_in.set_fault("GET /v1/news", {Fault::at_cap});
  auto whole = patient.request("/v1/news", std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->find("signed"));
  // Both a success and an error status are tried because the size limit wins over the status: an
  // oversized 404 gives "bad_answer", not an error text.
  for (int status : {200, 404}) {
    RouteFault over{Fault::over_cap};
    over.cap_status = status;
    s.stand_in.set_fault("GET /v1/news", over);
    EXPECT_EQ(patient.request("/v1/news", std::nullopt), bad) << status;
  }

  // No secure connection: a certificate nobody trusts, a refused port, a server that says nothing.
  EXPECT_EQ(s.client(s.stand_in.untrusted_base_url()).request("/v1/news", std::nullopt), offline);
  EXPECT_EQ(s.client("https://127.0.0.1:1").request("/v1/news", std::nullopt), offline);
  EXPECT_EQ(s.client(s.stand_in.silent_base_url()).request("/v1/news", std::nullopt), offline);
  // A client that cannot be set up answers with its own description.
  EXPECT_EQ(s.client("http://127.0.0.1:1").request("/v1/news", std::nullopt),
            std::unexpected(std::string("only https addresses are used")));
}

TEST(CloudExchange, WhatGoesOut) {
  Service s;
  const CloudClient c = s.client();
  // The expected body further down dereferences the device id, so the test stops here if this
  // machine has none.
  ASSERT_TRUE(c.device_id);
  s.stand_in.set_pair_answer(R"({"z":1, "a":[true]})");
  // The caller's "device" member is there to be overwritten: the body checked below carries the
  // client's own id. Members go out in byte order, so the key starting with "b" precedes "code",
  // and its accented letter is sent as raw UTF-8, not as an escape.
  auto got =
      c.post_as_device("/v1/studio/pair", json::Object{{"device", json::Value("someone else")},
                                                       {"code", json::Value("AB 12")},
                                                       {"b\xc3\xa9", json::Value(0.5)}});
  EXPECT_EQ(text_of(got), R"({"a":[true],"z":1})");
  // A doubled "/" is not repaired.
  EXPECT_EQ(c.request("//v1/news", std::nullopt), std::unexpected(std::string("not_found")));
  const auto requests = s.stand_in.requests();
  // Stops the test before the indexing below if a request is missing. The entries stand in the
  // order of the calls, the POST first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/studio/pair");
  EXPECT_EQ(requests[0].body,
            "{\"b\xc3\xa9\":0.5,\"code\":\"AB 12\",\"device\":\"" + *c.device_id + "\"}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "VESKO-DUO/1.0.4");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "//v1/news");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("User-Agent"), "VESKO-DUO/1.0.4");
  // nullopt means the header is absent, which is different from a header with an empty value.
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
}

TEST(CloudExchange, Envelopes) {
  tools::CloudStandIn stand_in;
  const auto key = base::base64_decode(stand_in.public_key_text()).value();
  ASSERT_EQ(key.size(), 44u);
  const std::string payload = R"({"kind":"news","items":[]})";
  const json::Value expected = json::parse(payload).value();
  const std::string good = stand_in.envelope(payload);
  const std::string url = stand_in.envelope(payload, Alphabet::url_safe, false);
  // Neither base64 alphabet contains a dot, so the first one separates the encoded payload A from
  // the encoded signature B.
  const auto dot = good.find('.');
  const std::string a = good.substr(0, dot), b = good.substr(dot + 1);
  // The signature covers the text of A, not the decoded payload. Every case that alters A
  // therefore needs a new signature to verify.
  const auto sig = stand_in.sign(a);
  const std::string sig63 = tools::CloudStandIn::encode(
      std::string_view(reinterpret_cast<const char*>(sig.data()), 63), Alphabet::standard, true);
  const std::string b_bare = tools::CloudStandIn::encode(
      std::string_view(reinterpret_cast<const char*>(sig.data()), 64), Alphabet::url_safe, false);
  // This decodes to the same payload but is a different text: 26 bytes make 36 characters with
  // padding and 35 without. The signature over A no longer matches.
  const std::string reencoded = tools::CloudStandIn::encode(payload, Alphabet::url_safe, false);
  const std::string array_payload = "[1,2]";
  struct Case {
    const char* what;
    std::string envelope;
    std::vector<std::uint8_t> key;
    std::optional<json::Value> payload;
  };
  // Anything after the padding of B is ignored, but a dot within its characters spoils it. The key
  // may be the full 44 bytes or just its last 32; a 31-byte key is refused, not filled up.
  const std::vector<Case> cases = {
      {"standard alphabet, padded", good, key, expected},
      {"URL-safe alphabet, no padding", url, key, expected},
      {"signature in the other alphabet", a + "." + b_bare, key, expected},
      {"A re-encoded in the other alphabet", reencoded + "." + b, key, std::nullopt},
      {"no dot", a + b, key, std::nullopt},
      {"second dot after the padding of B", good + ".x", key, expected},
      {"second dot inside B", a + "." + b_bare.substr(0, 10) + "." + b_bare.substr(10), key,
       std::nullopt},
      {"63-byte signature", a + "." + sig63, key, std::nullopt},
      {"key of 31 bytes", good, std::vector<std::uint8_t>(key.begin(), key.begin() + 31),
       std::nullopt},
      {"the raw key alone", good, std::vector<std::uint8_t>(key.end() - 32, key.end()), expected},
      {"another key", good, std::vector<std::uint8_t>(44, 7), std::nullopt},
      {"array payload", stand_in.envelope(array_payload), key, json::parse(array_payload).value()},
      {"payload no JSON", stand_in.envelope("{\"kind\":"), key, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_signed(c.key, c.envelope), c.payload) << c.what;
  // A signed A that is no base64 is refused after its signature verified.
  const std::string junk_a = "e30!";
  const auto junk_sig = stand_in.sign(junk_a);
  EXPECT_EQ(verify_signed(
                key, junk_a + "." +
                         tools::CloudStandIn::encode(
                             std::string_view(reinterpret_cast<const char*>(junk_sig.data()), 64),
                             Alphabet::standard, true)),
            std::nullopt);
  // The characters stand for 62, 63 and 60, which is 111110 111111 111100 in bits. The first 16
  // bits give fb and ff, and the two left over are dropped.
  EXPECT_EQ(base64_decode_any("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(CloudExchange, SignedAnswers) {
  Service s;
  const CloudClient c = s.client();
  s.stand_in.set_catalog("[]");
  // The result is the verified payload itself, without the envelope around it.
  EXPECT_EQ(text_of(c.get_signed("/v1/filters", "catalog")), R"({"filters":[],"kind":"catalog"})");
  const auto bad = std::unexpected(std::string("bad_answer"));
  struct Case {
    const char* what;
    RouteFault fault;
  };
  // The kind must match exactly, letter case included. An array passes verify_signed, as the
  // Envelopes test shows, but has no kind member to match, so get_signed refuses it.
  const Case cases[] = {
      {"no signed member", {Fault::unsigned_answer}},
      {"signed as a number", {Fault::signed_number}},
      {"signature changed", {Fault::bad_signature}},
      {"kind in other case", {Fault::wrong_kind, 0, "", "Catalog"}},
      {"kind of another answer", {Fault::wrong_kind, 0, "", "news"}},
      {"array payload", {Fault::array_payload}},
  };
  for (const Case& k : cases) {
    s.stand_in.set_fault("GET /v1/filters", k.fault);
    EXPECT_EQ(c.get_signed("/v1/filters", "catalog"), bad) << k.what;
  }
  // The exchange's own errors pass unchanged; a key that does not decode verifies nothing.
  s.stand_in.set_fault("GET /v1/filters", {Fault::error_code, 403, "not_allowed"});
  EXPECT_EQ(c.get_signed("/v1/filters", "catalog"), std::unexpected(std::string("not_allowed")));
  // Without this the 403 would still answer, and the call below would never get as far as the key.
  s.stand_in.clear_faults();
  // Building the client succeeds even with an undecodable key. The key is left empty and the
  // failure appears only when a signed answer is checked.
  auto keyless = testing::make_cloud_client(
      {s.stand_in.base_url(), "not base64!", s.stand_in.ca_file(), 2000ms, 1500ms});
  EXPECT_TRUE(keyless.public_key.empty());
  EXPECT_EQ(keyless.get_signed("/v1/filters", "catalog"), bad);
}

// Signed answers far past 64 KiB verify, up to the largest body the client reads; one character
// changed in the signature refuses them.
TEST(CloudExchange, LargeSignedAnswers) {
  Service s;
  // Hang guards only: a loaded machine has taken over 20 s for the largest answer.
  const CloudClient patient = testing::make_cloud_client(
      {s.stand_in.base_url(), s.stand_in.public_key_text(), s.stand_in.ca_file(), 30000ms, 240000ms});
  // Payload sizes whose envelopes are 64 KiB, 1 MiB and just under the 16 MiB answer limit.
  for (std::size_t size : {std::size_t{49'152}, std::size_t{786'432}, std::size_t{12'582'000}}) {
    // This opening is 26 characters long and the closing quote and brace add 2, so the state text
    // is size - 28 characters: 49,124 for the first size.
    std::string payload = R"({"kind":"filter","state":")";
    payload.append(size - payload.size() - 2, 'Q');
    payload += "\"}";
    // The previous round ends with a bad-signature fault on this route, which would otherwise make
    // the next good fetch fail.
    s.stand_in.clear_faults();
    s.stand_in.set_signed_payload("GET /v1/filters/big", payload);
    auto got = patient.get_signed("/v1/filters/big", "filter");
    ASSERT_TRUE(got) << size << ": " << got.error();
    EXPECT_EQ(got->find("state")->as_string().size(), size - 28) << size;
    s.stand_in.set_fault("GET /v1/filters/big", {Fault::bad_signature});
    EXPECT_EQ(patient.get_signed("/v1/filters/big", "filter"),
              std::unexpected(std::string("bad_answer")))
        << size;
  }
}

}  // namespace
}  // namespace quorvel::studio::cloud
#endif
