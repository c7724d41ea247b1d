/*
 * Checks the brand loader through `load_brand`, `debug_string`, `brand()` and `BrandCell`. The
 * cases build on three small valid TOML tables, swap or edit them with `text` and `product_with`,
 * and compare the resulting value or error. Parameterized cases cover blank values, the app id
 * rules and parse faults, including which fault is reported when there are two. The last tests
 * call one `BrandCell` from several threads and run failing loads in a child process that must
 * exit with code 101.
 */
#include "quorvel/brand/brand.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::brand {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each line must end in a line break, because `product_with` steps from one to the next. `website`
// and `support_url` must stay last, because one test cuts the table off at the first of them.
constexpr std::string_view kProduct = R"(name = "Acme Studio"
short_name = "Acme"
company = "Acme Ltd"
data_dir = "AcmeData"
app_id = "com.acme.studio"
website = "https://acme.example"
support_url = "https://acme.example/help"
)";
constexpr std::string_view kComponents = R"(engine = "E"
rack = "R"
focus = "F"
steadfin = "S"
boost = "B"
)";
constexpr std::string_view kDevices = "prefix = \"Acme\"\n";

std::string text(std::string_view product = kProduct, std::string_view components = kComponents,
                 std::string_view devices = kDevices) {
  // Text appended to an argument lands in that argument's table, since the next header comes only
  // after it. Without arguments the result is a brand file that loads.
  return "[product]\n" + std::string(product) + "\n[components]\n" + std::string(components) +
         "\n[virtual_devices]\n" + std::string(devices);
}

// The product table with one key's line replaced (or removed when `line` is empty).
std::string product_with(std::string_view key, std::string_view line) {
  std::string out;
  std::string_view rest = kProduct;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    // Relies on a line break being found: without one `nl` is npos, `nl + 1` wraps to 0, nothing
    // is removed and the loop never ends.
    rest.remove_prefix(nl + 1);
    // The match begins at the start of the line and includes " =", so `name` does not pick the
    // `short_name` line. A key that is not in the table leaves the text unchanged.
    if (l.starts_with(std::string(key) + " =")) {
      if (!line.empty()) out += std::string(line) + "\n";
    } else {
      out += std::string(l) + "\n";
    }
  }
  return out;
}

TEST(BrandFile, CompiledInTextHoldsTheProductNames) {
  auto b = load_brand(embedded_brand_text());
  ASSERT_TRUE(b.has_value()) << debug_string(b.error());
  EXPECT_EQ(b->product.name, "VESKO DUO");
  EXPECT_EQ(b->product.short_name, "VESKO DUO");
  EXPECT_EQ(b->product.company, "VESKO DUO");
  EXPECT_EQ(b->product.data_dir, "QUORVEL");
  // An empty string stands for a missing key as well as for an empty value; the loader does not
  // tell them apart.
  EXPECT_EQ(b->product.website, "");
  EXPECT_EQ(b->product.support_url, "");
  EXPECT_EQ(b->components.engine, "VESKO DUO Engine");
  EXPECT_EQ(b->components.rack, "VESKO DUO Rack");
  EXPECT_EQ(b->components.focus, "VESKO DUO Focus AI");
  EXPECT_EQ(b->components.steadfin, "VESKO DUO Steadfin");
  EXPECT_EQ(b->components.boost, "VESKO DUO Boost");
  EXPECT_EQ(b->virtual_devices.prefix, "VESKO DUO");
  // The process-wide value is the same text.
  EXPECT_EQ(brand().product.app_id, b->product.app_id);
}

TEST(BrandFile, OptionalKeysMayBeMissing) {
  std::string p;
  // Just the four required product keys, which leaves out all three optional ones.
  for (std::string_view l :
       {"name = \"N\"", "short_name = \"Short\"", "company = \"C\"", "app_id = \"a.b\""}) {
    p += std::string(l) + "\n";
  }
  auto b = load_brand(text(p));
  ASSERT_TRUE(b.has_value()) << debug_string(b.error());
  EXPECT_EQ(b->product.data_dir, "");
  EXPECT_EQ(b->product.website, "");
  EXPECT_EQ(b->product.support_url, "");
  EXPECT_EQ(b->product.short_name, "Short");
}

TEST(BrandFile, ExtraTablesAndKeysAreIgnored) {
  // `top` has to come before the first header, or TOML would place it inside a table. `extra` is
  // an array where the known keys must be strings; it passes because types are checked only for
  // the keys the loader asks for.
  auto b =
      load_brand("top = 1\n[other]\nx = 5\n" + text(std::string(kProduct) + "colour = \"red\"\n",
                                                    std::string(kComponents) + "extra = [1, 2]\n"));
  ASSERT_TRUE(b.has_value()) << debug_string(b.error());
  EXPECT_EQ(b->product.name, "Acme Studio");
  EXPECT_EQ(b->components.boost, "B");
}

struct BlankCase {
  std::string label;
  std::string brand_text;
  std::string key;
  // GoogleTest finds this function by argument-dependent lookup and prints the label for a case
  // instead of the raw bytes of the struct.
  friend void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.label; }
};

class BrandBlank : public ::testing::TestWithParam<BlankCase> {};

TEST_P(BrandBlank, FirstBlankKeyInFixedOrderIsReported) {
  auto b = load_brand(GetParam().brand_text);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, BrandError::Kind::Empty);
  EXPECT_EQ(b.error().value, GetParam().key);
  // Plain concatenation is enough here because the dotted key names hold nothing that the quoted
  // form would escape.
  EXPECT_EQ(debug_string(b.error()), "Empty(\"" + GetParam().key + "\")");
}

// In the `\\t` and `\\n` cases the C++ literal passes a backslash escape on to TOML, which turns
// it into the tab or line feed; a raw line break inside a single-line TOML string would be a
// syntax error instead. The wider spaces are written into the text directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrandBlank,
    ::testing::Values(
        BlankCase{"short_name_spaces", text(product_with("short_name", "short_name = \"   \"")),
                  "product.short_name"},
        // Unicode white space: no-break space, ideographic space, tab, line feed.
        BlankCase{"name_unicode_space", text(product_with("name", "name = \"\u00A0\u3000\\t\\n\"")),
                  "product.name"},
        BlankCase{"company_empty", text(product_with("company", "company = \"\"")),
                  "product.company"},
        // A blank rack comes before the app id rules.
        BlankCase{"rack_before_app_id",
                  text(product_with("app_id", "app_id = \"nodot\""),
                       "engine = \"E\"\nrack = \" \"\nfocus = \"F\"\nsteadfin = \"S\"\nboost = "
                       "\"B\"\n"),
                  "components.rack"},
        // White space only is blank, not an invalid id.
        BlankCase{"app_id_white_space", text(product_with("app_id", "app_id = \" \\t \"")),
                  "product.app_id"},
        // product.name is checked before the components even if both are blank.
        BlankCase{"name_before_engine",
                  text(product_with("name", "name = \"\""),
                       "engine = \"\"\nrack = \"R\"\nfocus = \"F\"\nsteadfin = \"S\"\nboost = "
                       "\"B\"\n"),
                  "product.name"},
        BlankCase{"boost_em_space",
                  text(kProduct,
                       "engine = \"E\"\nrack = \"R\"\nfocus = \"F\"\nsteadfin = \"S\"\nboost = "
                       "\"\u2003\"\n"),
                  "components.boost"},
        BlankCase{"prefix_empty", text(kProduct, kComponents, "prefix = \"\"\n"),
                  "virtual_devices.prefix"}));

TEST(BrandFile, BlankDataDirAndAddressesAreNotChecked) {
  std::string p = product_with("data_dir", "data_dir = \"   \"");
  // Cuts the table just before `website`, dropping both address lines, and adds blank ones.
  // Appending without the cut would define the keys twice, which is a parse error.
  p = p.substr(0, p.find("website")) + "website = \"\"\nsupport_url = \" \"\n";
  auto b = load_brand(text(p));
  ASSERT_TRUE(b.has_value()) << debug_string(b.error());
  EXPECT_EQ(b->product.data_dir, "   ");
}

struct AppIdCase {
  std::string id;
  bool valid;
  friend void PrintTo(const AppIdCase& c, std::ostream* os) {
    *os << (c.valid ? "valid:" : "invalid:") << c.id;
  }
};

class BrandAppId : public ::testing::TestWithParam<AppIdCase> {};

TEST_P(BrandAppId, FollowsTheIdRules) {
  const std::string& id = GetParam().id;
  // The id is pasted between TOML quotes unescaped, so a case must not hold a quote or a
  // backslash.
  auto b = load_brand(text(product_with("app_id", "app_id = \"" + id + "\"")));
  if (GetParam().valid) {
    ASSERT_TRUE(b.has_value()) << debug_string(b.error());
    EXPECT_EQ(b->product.app_id, id);
  } else {
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind, BrandError::Kind::InvalidAppId);
    EXPECT_EQ(b.error().value, id);
    EXPECT_EQ(debug_string(b.error()), "InvalidAppId(\"" + id + "\")");
  }
}

// The refused ids have, in turn, no dot, an underscore, a non-ASCII letter, a dot at the start, a
// dot at the end, and a space. The accepted ones pin down what the rules leave open: two dots in a
// row, a leading hyphen, capitals, and one-letter parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrandAppId,
    ::testing::Values(AppIdCase{"comacmestudio", false}, AppIdCase{"com.acme_studio", false},
                      AppIdCase{"com.\u00e4cme", false}, AppIdCase{".com.acme", false},
                      AppIdCase{"com.acme.", false}, AppIdCase{"com.ac me", false},
                      AppIdCase{"com..acme", true}, AppIdCase{"-com.acme", true},
                      AppIdCase{"COM.Acme.Studio", true}, AppIdCase{"a.b", true}));

// An empty `message_start` matches any message. It serves the faults found by the TOML parser
// itself, whose wording belongs to the library.
struct ParseCase {
  std::string label;
  std::string brand_text;
  std::string message_start;
  std::vector<std::string> keys;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }
};

class BrandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BrandParse, ReportsTheReaderError) {
  auto b = load_brand(GetParam().brand_text);
  ASSERT_FALSE(b.has_value());
  ASSERT_EQ(b.error().kind, BrandError::Kind::Parse);
  EXPECT_THAT(b.error().parse.message, StartsWith(GetParam().message_start));
  EXPECT_EQ(b.error().parse.keys, GetParam().keys);
  // The error must carry the whole text that was given, not just the part at fault.
  EXPECT_EQ(b.error().parse.input, GetParam().brand_text);
  EXPECT_THAT(debug_string(b.error()), StartsWith("Parse(Error { message: \""));
}

// `string_for_table` sets `components` at the top level and cuts the real table out, so that the
// name is defined once and the type check is reached. `product` is read first and must be valid
// there. A missing table gives an empty key path, a missing key gives the path of its table, and a
// wrong type gives the path down to the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrandParse,
    ::testing::Values(
        ParseCase{"number_for_name",
                  text(product_with("name", "name = 5")),
                  "invalid type: integer `5`, expected a string",
                  {"product", "name"}},
        ParseCase{"string_for_table",
                  "components = \"x\"\n" + text().substr(0, text().find("[components]")) +
                      "[virtual_devices]\nprefix = \"P\"\n",
                  "invalid type: string \"x\", expected struct Components",
                  {"components"}},
        ParseCase{"missing_table",
                  text().substr(0, text().find("[virtual_devices]")),
                  "missing field `virtual_devices`",
                  {}},
        ParseCase{"missing_key",
                  text(product_with("company", "")),
                  "missing field `company`",
                  {"product"}},
        ParseCase{"key_twice", text(std::string(kProduct) + "name = \"again\"\n"), "", {}},
        ParseCase{"syntax", "[product\nname = \"x\"\n", "", {}}));

TEST(BrandFile, DebugFormOfAParseErrorNamesEveryField) {
  // The other required keys are missing too, yet the wrong type of `name` is what gets reported,
  // because types are checked first.
  const std::string t = "[product]\nname = 5\n";
  auto b = load_brand(t);
  ASSERT_FALSE(b.has_value());
  const std::string d = debug_string(b.error());
  EXPECT_EQ(d.substr(0, d.find(", span:")),
            "Parse(Error { message: \"invalid type: integer `5`, expected a string\", input: "
            "Some(\"[product]\\nname = 5\\n\"), keys: [\"product\", \"name\"]");
  // The span covers the value "5" (bytes 17..18).
  ASSERT_TRUE(b.error().parse.span.has_value());
  // "[product]" and its line break take 10 bytes and "name = " takes 7, so the value starts at
  // byte 17.
  EXPECT_EQ(b.error().parse.span->first, 17u);
  EXPECT_THAT(d, HasSubstr("span: Some(17..18) })"));
}

TEST(BrandCellTest, ManyThreadsSeeOneLoad) {
  BrandCell cell(embedded_brand_text());
  std::vector<const BrandFile*> seen(8, nullptr);
  {
    // The inner block makes the jthreads join before `seen` is read. Each thread writes only its
    // own element, so the vector needs no lock; `i` is captured by value because the loop goes on
    // changing it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &cell.get(); });
    }
  }
  // Equal addresses show that the threads share one object, not equal copies.
  for (const BrandFile* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(cell.loads(), 1);
  EXPECT_EQ(seen[0]->virtual_devices.prefix, "VESKO DUO");
}

using BrandCellDeathTest = ::testing::Test;

// A suite whose name ends in `DeathTest` is run by GoogleTest before the other suites.
TEST_F(BrandCellDeathTest, InvalidTextIsFatalWithTheDebugForm) {
  // In this style the child process runs the test binary afresh up to the tested statement,
  // instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const std::string blank = text(product_with("short_name", "short_name = \"  \""));
  EXPECT_EXIT(
      {
        BrandCell cell(blank);
        cell.get();
      },
      ::testing::ExitedWithCode(101),
      HasSubstr("embedded brand.toml is invalid: Empty(\"product.short_name\")"));
  // Two whole tables are missing as well, but reading stops in `product`: `name` is there, so
  // `short_name` is the first required key found absent.
  static const std::string no_table = "[product]\nname = \"x\"\n";
  EXPECT_EXIT(
      {
        BrandCell cell(no_table);
        cell.get();
      },
      ::testing::ExitedWithCode(101),
      HasSubstr("embedded brand.toml is invalid: Parse(Error { message: \"missing field "
                "`short_name`\""));
}

}  // namespace
}  // namespace quorvel::brand
