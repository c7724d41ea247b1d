/*
 * Checks the records for published filters, from a parsed JSON value to a decision the program can
 * act on. A configuration is read strictly, and an answer that wraps one is turned into a version
 * or a short error code, where a malformed answer is told apart from one that needs a newer
 * program. A catalogue lists the plug-ins a filter needs, which are compared with the installed
 * class ids to name the missing ones. The applied record is stored as text, so its errors carry a
 * line and column, which errors from a parsed value lack.
 */
#include <gtest/gtest.h>

#include "quorvel/base/json.hpp"
#include "quorvel/studio/records/filter.hpp"

namespace quorvel::studio {
namespace {

namespace json = base::json;

// A parse failure is recorded and a null value returned, so the calling test goes on to its own
// checks. EXPECT is needed here because ASSERT compiles only in functions that return void.
json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

TEST(RecordsFilter, StrictRecordsRefuseUndefinedKeys) {
  struct Case {
    const char* config;
    const char* error;
  };
  // Undefined keys are refused at the top level, in focus and in a slot. The array rows are short
  // by at least one field without a default: a slot of ["C"] has a cid but no name, while the next
  // test accepts ["C1","Gate"] and fills in the rest.
  for (const Case& c : {
           Case{R"({"schema":1,"slots":[],"extra":1})",
                "unknown field `extra`, expected one of `schema`, `description`, `category`, "
                "`focus`, `slots`"},
           Case{R"({"schema":1,"focus":{"on":true,"amount":1,"gain":2},"slots":[]})",
                "unknown field `gain`, expected `on` or `amount`"},
           Case{R"({"schema":1,"slots":[{"cid":"C","name":"N","path":"x"}]})",
                "unknown field `path`, expected one of `cid`, `name`, `vendor`, `bypass`, "
                "`state_b64`, `quick`"},
           Case{R"({"schema":1,"slots":[["C"]]})",
                "invalid length 1, expected struct ConfigSlot with 6 elements"},
           Case{R"({"schema":1,"description":"d","category":"c","focus":null})",
                "missing field `slots`"},
           Case{R"([1,"","",null])",
                "invalid length 4, expected struct FilterConfig with 5 elements"},
           Case{R"({"schema":1,"focus":[true],"slots":[]})",
                "invalid length 1, expected struct Focus with 2 elements"},
       }) {
    auto r = FilterConfig::from_json_value(value_of(c.config));
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Array and object forms may be mixed in one list, and keys may come in another order. The
// undefined key inside quick is passed over, although the slot around it would refuse one, and the
// integer 1 is accepted as a floating-point value.
TEST(RecordsFilter, ReadsWithDefaultsAndLenientQuick) {
  auto r = FilterConfig::from_json_value(value_of(
      R"({"slots":[["C1","Gate"],{"name":"Verb","cid":"C2","quick":{"id":1,"title":"Mix",)"
      R"("value":1,"text":"","unknown":true}}],"focus":{"amount":1,"on":true},"schema":1})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->schema, 1u);
  ASSERT_EQ(r->slots.size(), 2u);
  EXPECT_EQ(r->slots[0], (ConfigSlot{"C1", "Gate", "", false, "", std::nullopt}));
  ASSERT_TRUE(r->slots[1].quick);
  EXPECT_EQ(r->slots[1].quick->value, 1.0);
  ASSERT_TRUE(r->focus);
  EXPECT_EQ(r->focus->amount, 1.0f);
  // An explicit null for focus reads the same as leaving the key out.
  auto no_focus =
      FilterConfig::from_json_value(value_of(R"({"schema":1,"focus":null,"slots":[]})"));
  ASSERT_TRUE(no_focus);
  EXPECT_FALSE(no_focus->focus);
}

TEST(RecordsFilter, ApplyingChecksTheAnswerInOrder) {
  std::string slot = R"({"cid":"C","name":"N"})";
  // Builds a JSON array of n equal slots, with a comma before each but the first: slots(2) gives
  // [slot,slot] and slots(0) would give [].
  auto slots = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + slot;
    return s + "]";
  };
  struct Case {
    std::string answer;
    std::string result;  // empty: accepted
  };
  // The accepted range is 1 to 16 slots: 1 and 16 pass, 0 and 17 ask for a newer program. The
  // version must be an integer that fits 32 unsigned bits, so 4294967296, one past the largest,
  // fails like -1, and 1.0 fails for being written as a floating-point number. An undefined key
  // gives bad_answer even though the schema number is supported.
  for (const Case& c : {
           Case{R"({"version":4,"config":{"schema":1,"slots":)" + slots(1) + "}}", ""},
           Case{R"({"version":4,"config":{"schema":1,"slots":)" + slots(16) + "}}", ""},
           Case{R"({"version":4,"config":{"schema":1,"x":0,"slots":)" + slots(1) + "}}",
                "bad_answer"},
           Case{
               R"({"version":4,"config":{"schema":1,"slots":[{"cid":"C","name":"N","path":"p"}]}})",
               "bad_answer"},
           Case{R"({"version":-1,"config":{"schema":1,"slots":)" + slots(1) + "}}", "bad_answer"},
           Case{R"({"version":4294967296,"config":{"schema":1,"slots":)" + slots(1) + "}}",
                "bad_answer"},
           Case{R"({"version":1.0,"config":{"schema":1,"slots":)" + slots(1) + "}}", "bad_answer"},
           Case{R"({"config":{"schema":1,"slots":)" + slots(1) + "}}", "bad_answer"},
           Case{R"({"version":4})", "bad_answer"},
           // A bad version is found before an unsupported configuration.
           Case{R"({"version":"4","config":{"schema":2,"slots":[]}})", "bad_answer"},
           Case{R"({"version":4,"config":{"schema":2,"slots":)" + slots(1) + "}}",
                "newer_app_needed"},
           Case{R"({"version":4,"config":{"schema":1,"slots":[]}})", "newer_app_needed"},
           Case{R"({"version":4,"config":{"schema":1,"slots":)" + slots(17) + "}}",
                "newer_app_needed"},
       }) {
    auto r = read_filter_answer(value_of(c.answer));
    if (c.result.empty()) {
      ASSERT_TRUE(r) << c.answer << ": " << r.error();
      EXPECT_EQ(r->version, 4u);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), c.result) << c.answer;
    }
  }
}

TEST(RecordsFilter, CatalogueAndMissingPlugins) {
  // The first entry carries undefined keys, which catalogue entries tolerate, unlike
  // configurations. The second is in array form, with its fields by position.
  auto list = read_catalog(value_of(
      R"([{"id":"a","name":"A","version":2,"needs":[{"cid":"c1","name":"Gate","x":1},)"
      R"({"cid":"C2","name":"Verb"},{"cid":"c3","name":"Verb"},{"cid":"c4","name":"Gate"}],)"
      R"("missing":["ignored"],"update":true,"extra":{}},["b","B",1,"","",[]]])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "B");
  std::vector<std::string> installed{"C1"};
  // Class ids are compared without regard to case, so "C1" covers c1. C2 and c3 share the name
  // Verb, which is listed once; c4 is missing too and adds Gate, although another plug-in called
  // Gate is installed. The order is that of first appearance.
  EXPECT_EQ(missing_needs((*list)[0], installed), (std::vector<std::string>{"Verb", "Gate"}));
  // One entry without needs fails the whole list, the good entry before it included.
  EXPECT_EQ(read_catalog(value_of(R"([{"id":"a","name":"A","version":2,"needs":[]},)"
                                  R"({"id":"b","name":"B","version":2}])"))
                .error(),
            "bad_answer");
  auto applied = Applied::from_json("{\n  \"id\": \"a\",\n  \"version\": 2\n}");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->to_json().value(), "{\n  \"id\": \"a\",\n  \"version\": 2\n}");
  // Column 10 is the closing brace, where the reader learns that the field is not coming.
  EXPECT_EQ(Applied::from_json(R"({"id":"a"})").error().text(),
            "missing field `version` at line 1 column 10");
  EXPECT_EQ(Applied::from_json(R"(["a"])").error().text(),
            "invalid length 1, expected struct Applied with 2 elements at line 1 column 5");
}

TEST(RecordsFilter, PublishedConfigKeysComeOutInByteOrder) {
  // Building a value sorts the keys at each level, so category comes before schema although schema
  // is the first member. An absent quick is written as null and reads back as absent, which the
  // final comparison depends on.
  FilterConfig c{
      1, "", "", Focus{true, 0.5f}, {ConfigSlot{"C", "N", "V", false, "", std::nullopt}}};
  auto v = json::to_value(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v),
            R"({"category":"","description":"","focus":{"amount":0.5,"on":true},"schema":1,)"
            R"("slots":[{"bypass":false,"cid":"C","name":"N","quick":null,"state_b64":"",)"
            R"("vendor":"V"}]})");
  EXPECT_EQ(FilterConfig::from_json_value(*v).value(), c);
}

}  // namespace
}  // namespace quorvel::studio
