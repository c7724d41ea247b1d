// Randomised test of the tokenizer, the value parser and the record reader: generated documents
// (mostly near-valid records) are mutated byte-wise and fed to every reader. Nothing may crash or
// overflow, and the readers must agree with each other and with the writer.
//
// The run is bounded by an iteration count and a time budget (so that it stays short under the
// sanitizers); the seed is printed so that a failure can be replayed with QUORVEL_JSON_FUZZ_SEED.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "quorvel/base/json.hpp"
#include "tests/json_test_records.hpp"

namespace quorvel::base::json {
namespace {

using testing::All;
using testing::Strict;

// Draws every choice from one engine, so a seed fixes the whole run. The standard leaves the
// distribution's algorithm open, so a seed replays the same texts only with the same standard
// library, and adding or reordering a draw changes all later ones.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, since below(0) would ask for a range whose upper end
  // lies under its lower end.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  // Joins up to three pieces that are already escaped JSON text, so the result is a well-formed
  // string until mutate touches it. The surrogate pair is one piece and is therefore not split
  // here.
  std::string string_literal() {
    static const char* pieces[] = {
        "a", "Mic",     "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "é", "/",
        " ", "\\u0000", "Game", "Chat", "Red", "Blue"};
    std::string s = "\"";
    int n = below(4);
    for (int i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s + "\"";
  }

  // Each entry is a well-formed JSON number, but many sit at the edge of a type: 256 and -129 just
  // miss the 8-bit ranges, 1e39 fits a double but no float, 1e400 fits neither, and
  // 18446744073709551616 is one past the largest 64-bit value.
  std::string number() {
    static const char* numbers[] = {"0",
                                    "1",
                                    "-1",
                                    "255",
                                    "256",
                                    "-129",
                                    "1.5",
                                    "-0",
                                    "1e2",
                                    "3.0",
                                    "1e39",
                                    "1e400",
                                    "-2.5e-3",
                                    "4294967295",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "-9223372036854775809",
                                    "0.1"};
    return numbers[below(std::size(numbers))];
  }

  std::string value(int depth) {
    // From depth 6 on only picks 0 to 5 remain, which are all scalars, so the recursion ends and
    // value(0) nests at most six containers.
    int pick = below(depth > 5 ? 6 : 8);
    switch (pick) {
      case 0:
        return "null";
      case 1:
        return chance(50) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return string_literal();
      case 6: {
        std::string s = "[";
        int n = below(4);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = below(4);
        // Keys are drawn independently, so one object can hold the same key twice.
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + key() + ":" + value(depth + 1);
        return s + "}";
      }
    }
  }

  // Favours names that All and Strict declare, so that free-form objects also reach their typed
  // fields.
  std::string key() {
    static const char* keys[] = {
        "\"u8\"",  "\"name\"", "\"knobs\"", "\"four\"", "\"levels\"", "\"by_colour\"", "\"colour\"",
        "\"raw\"", "\"rgb\"",  "\"x\"",     "\"on\"",   "\"amount\"", "\"knob\""};
    return chance(80) ? keys[below(std::size(keys))] : string_literal();
  }

  // An All record, mostly well-typed, in object or array form.
  std::string record() {
    std::string knob = R"({"id":1,"title":"t","value":0.5})";
    // Most members are fixed and well typed. The variation is in u8, which may become 256 or 1.5,
    // in the second knob, which may be any value, and in colour, which takes its plain or its
    // one-key object form.
    const std::string members[] = {
        R"("u8":)" + (chance(80) ? std::to_string(below(256)) : number()),
        R"("i8":-5)",
        R"("f32":)" + number(),
        R"("name":)" + string_literal(),
        R"("path":"C:\\x.vst3")",
        R"("knobs":[)" + knob + "," + (chance(70) ? knob : value(2)) + "]",
        R"("four":[1,2,3,4])",
        R"("note":)" + (chance(50) ? "null" : string_literal()),
        R"("levels":{"b":1,"a":-2.5})",
        R"("by_colour":{"Blue":3,"Red":1})",
        R"("colours":["Blue","Red"])",
        R"("colour":)" + std::string(chance(50) ? R"("Green")" : R"({"Red":null})"),
        R"("raw":)" + value(1),
        R"("rgb":[1,2,3])",
        R"("unknown":)" + value(1),
    };
    // u8 is the first field and the one without a default, so an array such as [7] is already a
    // complete record.
    if (chance(15)) return "[" + std::to_string(below(256)) + "]";
    std::string s = "{";
    int n = 1 + below(static_cast<int>(std::size(members)));
    // Members are drawn with replacement, so a record may repeat a key or lack u8 even before it
    // is mutated.
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + members[below(std::size(members))];
    return s + "}";
  }

  void mutate(std::string& s) {
    static const char alphabet[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\t";
    int edits = below(4);
    // The empty check guards below(s.size()), as an erase or a cut at position 0 can leave nothing
    // to edit.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      auto pos = static_cast<std::size_t>(below(static_cast<int>(s.size())));
      switch (below(5)) {
        case 0:
          // The - 1 keeps the array's terminating zero byte out of the draw.
          s[pos] = alphabet[below(sizeof alphabet - 1)];
          break;
        case 1:
          s.erase(pos, static_cast<std::size_t>(1 + below(3)));
          break;
        case 2:
          s.insert(pos, 1, alphabet[below(sizeof alphabet - 1)]);
          break;
        case 3:
          s.resize(pos);
          break;
        default:
          // Any byte value can land here, including zero and bytes that break a UTF-8 sequence.
          s[pos] = static_cast<char>(below(256));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// A variable that is set but does not start with a number gives seed 0, because strtoull then
// returns 0.
std::uint64_t seed_from_env() {
  if (const char* s = std::getenv("QUORVEL_JSON_FUZZ_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST(JsonFuzz, ReadersAgreeAndNeverCrash) {
  const std::uint64_t seed = seed_from_env();
  std::printf("QUORVEL_JSON_FUZZ_SEED=%llu\n", static_cast<unsigned long long>(seed));
  Gen gen(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  int records_read = 0;
  int values_read = 0;
  for (int iter = 0; iter < 300000; ++iter) {
    // The clock is read once every 256 iterations to keep its cost low. Running out of time ends
    // the loop without failing the test.
    if ((iter & 255) == 0 && std::chrono::steady_clock::now() > deadline) break;
    std::string text = gen.chance(60) ? gen.record() : gen.value(0);
    if (gen.chance(60)) gen.mutate(text);
    SCOPED_TRACE(text);

    // Tokenizer skip and value parser agree on what is well-formed (nesting here stays far below
    // the limit).
    Tokenizer tok(text);
    const bool skipped = tok.skip_value() && tok.finish();
    auto value = parse(text);
    // error() may be called only when there is no value, hence the condition in the message.
    ASSERT_EQ(skipped, value.has_value()) << (value ? "" : value.error().text());
    if (value) {
      ++values_read;
      // The output is compared with a second parse and a second write, not with the input, because
      // writing normalises: 1e2 comes out as 100.0.
      for (Layout layout : {Layout::compact, Layout::pretty}) {
        const std::string written = write(*value, layout);
        auto again = parse(written);
        ASSERT_TRUE(again) << written;
        ASSERT_EQ(*again, *value) << written;
        ASSERT_EQ(write(*again, layout), written);
      }
    } else {
      ASSERT_TRUE(value.error().has_position());
      // Lines count from 1, so a text with two newlines allows an error line of 3 at most.
      ASSERT_LE(value.error().line, 1 + std::count(text.begin(), text.end(), '\n'));
    }

    // The record reader: from text, and from the parsed value.
    auto rec = from_text<All>(text);
    if (rec) {
      ++records_read;
      ASSERT_TRUE(value);
      auto from_v = from_value<All>(*value);
      ASSERT_TRUE(from_v) << from_v.error().text();
      ASSERT_EQ(*from_v, *rec);
      auto written = to_pretty(*rec);
      ASSERT_TRUE(written);
      auto back = from_text<All>(*written);
      ASSERT_TRUE(back) << back.error().text() << "\n" << *written;
      // The texts are compared, not the records. An f32 of 1e39 reads as infinity and is written
      // as its default 1.5, so the record read back differs from rec while its text stays the
      // same.
      ASSERT_EQ(to_pretty(*back).value(), *written);
    } else {
      ASSERT_FALSE(rec.error().message.empty());
      ASSERT_TRUE(rec.error().has_position());
    }
    auto strict = from_text<Strict>(text);
    if (strict) {
      // This holds one way only: a text can be well-formed JSON and still be no Strict record.
      ASSERT_TRUE(value);
    }
    if (value) {
      // Reading from a value never crashes whatever its shape.
      (void)from_value<Strict>(*value);
      (void)from_value<std::vector<All>>(*value);
    }
  }
  // The generator reaches both the accepting and the refusing paths.
  EXPECT_GT(records_read, 0);
  EXPECT_GT(values_read, 0);
}

// The seed is fixed here, so each run sees the same texts.
TEST(JsonFuzz, DeepAndUnbalancedNesting) {
  Gen gen(12345);
  for (int iter = 0; iter < 200; ++iter) {
    const int depth = 1 + gen.below(5000);
    std::string text;
    for (int i = 0; i < depth; ++i) text += gen.chance(50) ? "[" : "{\"k\":";
    if (gen.chance(50)) text += "1";
    // Closers are picked without regard to the opener they meet, and each step has a 2 percent
    // chance to stop, so long texts are mostly left unclosed.
    for (int i = 0; i < depth && gen.chance(98); ++i) text += gen.chance(50) ? "]" : "}";
    Tokenizer tok(text);
    (void)tok.skip_value();
    auto v = parse(text);
    // 128 open containers or more must be refused, whatever follows them.
    if (depth > 127) {
      ASSERT_FALSE(v);
    }
    // All has no field x, so the nesting is met under an unknown key. Either result is accepted.
    auto r = from_text<All>(R"({"u8":1,"x":)" + text + "}");
    (void)r;
    auto raw = from_text<All>(R"({"u8":1,"raw":)" + text + "}");
    // The enclosing record takes one level itself, so 127 levels inside raw already make 128.
    if (depth > 126) {
      ASSERT_FALSE(raw);
    }
  }
}

}  // namespace
}  // namespace quorvel::base::json
