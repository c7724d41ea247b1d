/*
 * Checks the log filter as a plain value and as the setting that the logging calls consult. The
 * LogFilter tests parse a spec string and ask the result for a module's threshold, touching no
 * shared state. The two Log tests install a filter with set_filter, capture standard error around
 * the calls and then put a default Filter back, since the setting outlives the test. The death
 * test checks the exit code and text of fatal.
 */
#include "quorvel/base/log.hpp"
#include "quorvel/base/fatal.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::base::log {
namespace {

TEST(LogFilter, DefaultPassesErrorsOnly) {
  Filter f;
  EXPECT_TRUE(f.enabled("quorvel_studio::session", Level::Error));
  EXPECT_FALSE(f.enabled("quorvel_studio::session", Level::Warn));
}

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* spec;
    const char* module;
    Level threshold;
  };
  // The most specific matching path decides, not the order: with quorvel_engine=info and
  // quorvel_engine::asio=off, the asio module gets Off whichever comes first. A bare module name
  // means Trace, and a module that nothing matches keeps the default, Error.
  const Case cases[] = {
      {"info", "quorvel_engine::wasapi", Level::Info},
      {"quorvel_engine=debug", "quorvel_engine::wasapi", Level::Debug},
      {"quorvel_engine=debug", "quorvel_engine", Level::Debug},
      {"quorvel_engine=debug", "quorvel_engine_x::a", Level::Error},  // not a path prefix
      {"warn,quorvel_engine::asio=trace", "quorvel_engine::asio", Level::Trace},
      {"warn,quorvel_engine::asio=trace", "quorvel_engine::wasapi", Level::Warn},
      {"quorvel_engine=info,quorvel_engine::asio=off", "quorvel_engine::asio", Level::Off},
      {"quorvel_engine::asio=off,quorvel_engine=info", "quorvel_engine::asio", Level::Off},
      {"quorvel_rack", "quorvel_rack::instance", Level::Trace},
      {"quorvel_rack=loud", "quorvel_rack::instance", Level::Error},  // unknown level ignored
      {" debug , ", "x", Level::Debug},
      {"off", "x", Level::Off},
      {"WARN", "x", Level::Warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).threshold(c.module), c.threshold)
        << c.spec << " / " << c.module;
  }
  EXPECT_FALSE(Filter::parse("off").enabled("x", Level::Error));
}

TEST(LogStyle, Parse) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("auto"), Style::Auto);
  EXPECT_EQ(parse_style("bogus"), Style::Auto);
}

TEST(Log, WritesUnderTheModulePathToStandardError) {
  set_filter(Filter::parse("quorvel_test=info"));
  testing::internal::CaptureStderr();
  info("quorvel_test::unit", "value {}", 42);
  debug("quorvel_test::unit", "hidden");
  std::string out = testing::internal::GetCapturedStderr();
  // The match begins at the module path, so this test does not fix what comes before it in the
  // line.
  EXPECT_NE(out.find("quorvel_test::unit] value 42"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  set_filter(Filter());
}

TEST(Log, LevelNamesAreWhole) {
  set_filter(Filter::parse("quorvel_test=trace"));
  testing::internal::CaptureStderr();
  warn("quorvel_test::unit", "w");
  error("quorvel_test::unit", "e");
  std::string out = testing::internal::GetCapturedStderr();
  // Text on both sides of the level name pins it whole: a shortened "warn" would not match.
  EXPECT_NE(out.find("Z warning quorvel_test::unit] w\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z error quorvel_test::unit] e\n"), std::string::npos) << out;
  set_filter(Filter());
}

TEST(FatalDeathTest, ExitsWith101FromAnyThread) {
  EXPECT_EXIT(quorvel::base::fatal("error while building VESKO DUO"), testing::ExitedWithCode(101),
              "error while building VESKO DUO");
  // If fatal ended just its own thread, join would return, the statement would run to its end and
  // the death test would fail.
  EXPECT_EXIT(
      {
        std::thread t([] { quorvel::base::fatal("from a worker"); });
        t.join();
      },
      testing::ExitedWithCode(101), "from a worker");
}

}  // namespace
}  // namespace quorvel::base::log
