// The VST3 binary layout of this platform: interface identifiers and result codes as plug-ins built
// with the published SDK carry them, and a host that meets such a plug-in.
#include <gtest/gtest.h>

#include <string>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/text.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
using namespace quorvel::rack::vst3;

namespace {

// Gives the bytes in memory order as 32 upper-case hex digits, the form of the table's strings, so
// a comparison shows a wrong byte order as well as a wrong value.
std::string hex(const Uid& u) {
  return cid_hex(u.bytes);
}

// The SDK's identifiers as 16 bytes: on Linux the four 32-bit words of the SDK's declaration,
// each big-endian; on Windows the COM order.
struct IidRow {
  const char* name;
  Uid ours;
  const char* linux_bytes;
  // Against the Linux form, the first four bytes are reversed as one group and the next two pairs
  // each by themselves; the last eight stay. For IComponent, E831FF31 F2D5 4301 becomes 31FF31E8
  // D5F2 0143.
  const char* windows_bytes;
};
// BothLayoutsOfOneId takes row 12 by index, so a row added before IComponent must move that index
// too. FUnknown reads the same in both columns because its first eight bytes are zero, so its row
// cannot reveal a wrong layout.
const IidRow iid_rows[] = {
    {"FUnknown", FUnknown_iid, "0000000000000000C000000000000046",
     "0000000000000000C000000000000046"},
    {"IHostApplication", IHostApplication_iid, "58E595CCDB2D49698B6AAF8C36A664E5",
     "CC95E5582DDB69498B6AAF8C36A664E5"},
    {"IComponentHandler", IComponentHandler_iid, "93A0BEA30BD045DB8E890B0CC1E46AC6",
     "A3BEA093D00BDB458E890B0CC1E46AC6"},
    {"IBStream", IBStream_iid, "C3BF6EA2309947529B6BF9901EE33E9B",
     "A26EBFC3993052479B6BF9901EE33E9B"},
    {"IAttributeList", IAttributeList_iid, "1E5F0AEBCC7F4533A254401138AD5EE4",
     "EB0A5F1E7FCC3345A254401138AD5EE4"},
    {"IMessage", IMessage_iid, "936F033BC6C047DBBB0882F813C1E613",
     "3B036F93C0C6DB47BB0882F813C1E613"},
    {"IParamValueQueue", IParamValueQueue_iid, "01263A18ED074F6F98C9D3564686F9BA",
     "183A260107ED6F4F98C9D3564686F9BA"},
    {"IParameterChanges", IParameterChanges_iid, "A47796630BB64A56B44384A8466FEB9D",
     "639677A4B60B564AB44384A8466FEB9D"},
    {"IPlugFrame", IPlugFrame_iid, "367FAF01AFA946938D4DA2A0ED0882A3",
     "01AF7F36A9AF93468D4DA2A0ED0882A3"},
    {"IPluginFactory", IPluginFactory_iid, "7A4D811C52114A1FAED9D2EE0B43BF9F",
     "1C814D7A11521F4AAED9D2EE0B43BF9F"},
    {"IPluginFactory2", IPluginFactory2_iid, "0007B650F24B4C0BA464EDB9F00B2ABB",
     "50B607004BF20B4CA464EDB9F00B2ABB"},
    {"IPluginBase", IPluginBase_iid, "22888DDB156E45AE8358B34808190625",
     "DB8D88226E15AE458358B34808190625"},
    {"IComponent", IComponent_iid, "E831FF31F2D54301928EBBEE25697802",
     "31FF31E8D5F20143928EBBEE25697802"},
    {"IAudioProcessor", IAudioProcessor_iid, "42043F99B7DA453CA569E79D9AAEC33D",
     "993F0442DAB73C45A569E79D9AAEC33D"},
    {"IEditController", IEditController_iid, "DCD7BBE37742448DA874AACC979C759E",
     "E3BBD7DC42778D44A874AACC979C759E"},
    {"IPlugView", IPlugView_iid, "5BC32507D06049EAA6151B522B755B29",
     "0725C35B60D0EA49A6151B522B755B29"},
    {"IConnectionPoint", IConnectionPoint_iid, "70A4156F6E6E4026989148BFAA60D8D1",
     "6F15A4706E6E2640989148BFAA60D8D1"},
    {"IPlugViewContentScaleSupport", IPlugViewContentScaleSupport_iid,
     "65ED96908AC445258AADEF7A72EA703F", "9096ED65C48A25458AADEF7A72EA703F"},
    {"IPluginFactory3", IPluginFactory3_iid, "4555A2ABC1234E579B12291036878931",
     "ABA2554523C1574E9B12291036878931"},
};

// The column is picked at compile time, so a build checks its own platform's bytes; the other
// column is compared for IComponent alone, in BothLayoutsOfOneId.
const char* native(const IidRow& r) {
#ifdef _WIN32
  return r.windows_bytes;
#else
  return r.linux_bytes;
#endif
}

}  // namespace

TEST(Vst3Layout, InterfaceIdsAreThePlatformsBytes) {
  for (const IidRow& r : iid_rows) EXPECT_EQ(hex(r.ours), native(r)) << r.name;
}

TEST(Vst3Layout, BothLayoutsOfOneId) {
  // IComponent, {E831FF31-F2D5-4301-928E-BBEE25697802}.
  const IidRow& component = iid_rows[12];
  // Stops the test if the table's order has changed, since the comparisons below would then use
  // another interface's bytes.
  ASSERT_STREQ(component.name, "IComponent");
  // The layout is an argument here, so both byte orders are checked on either platform. The last
  // eight bytes go in as one 64-bit number and come out from its high byte down in both layouts.
  EXPECT_EQ(hex(make_uid_in(UidLayout::plain, 0xE831FF31, 0xF2D5, 0x4301, 0x928EBBEE25697802ull)),
            component.linux_bytes);
  EXPECT_EQ(hex(make_uid_in(UidLayout::com, 0xE831FF31, 0xF2D5, 0x4301, 0x928EBBEE25697802ull)),
            component.windows_bytes);
}

TEST(Vst3Layout, ResultCodesAreThePlatformsValues) {
  struct Row {
    const char* name;
    tresult ours;
    // 64 bits wide, because the values include both -1 and 0x80004002, which is above the largest
    // signed 32-bit number.
    std::int64_t linux_value, windows_value;
  } rows[] = {
      {"kNoInterface", kNoInterface, -1, 0x80004002},
      {"kResultOk", kResultOk, 0, 0},
      {"kResultTrue", kResultTrue, 0, 0},
      {"kResultFalse", kResultFalse, 1, 1},
      {"kInvalidArgument", kInvalidArgument, 2, 0x80070057},
      {"kNotImplemented", kNotImplemented, 3, 0x80004001},
      {"kInternalError", kInternalError, 4, 0x80004005},
      {"kNotInitialized", kNotInitialized, 5, 0x8000FFFF},
      {"kOutOfMemory", kOutOfMemory, 6, 0x8007000E},
  };
  for (const Row& r : rows) {
#ifdef _WIN32
    std::int64_t want = r.windows_value;
#else
    std::int64_t want = r.linux_value;
#endif
    // Only the 32-bit patterns are compared: -1 becomes 0xFFFFFFFF on both sides, and a negative
    // result code can match 0x80004002 written as a positive number.
    EXPECT_EQ(static_cast<std::uint32_t>(r.ours), static_cast<std::uint32_t>(want)) << r.name;
  }
}

// Our gain plug-in takes its identifiers and result codes from the SDK's declarations, laid out
// for the platform, not from the host's header.
TEST(Vst3Layout, HostMeetsAPluginOfThePlatformLayout) {
  auto module = PluginModule::load(rack_test::bundle("QvtGain"));
  ASSERT_TRUE(module) << module.error().display();
  auto factory = ComPtr<IPluginFactory>::share((*module)->factory());

  // The plug-in compares the host's identifier bytes with its own, so this query succeeds only if
  // both sides use one layout.
  auto factory2 = factory.query<IPluginFactory2>(IPluginFactory2_iid);
  ASSERT_TRUE(factory2);
  // Starts as its own address, a non-null value, so that the check after the refused query notices
  // any write to the pointer, even one of null.
  void* none = &none;
  EXPECT_EQ(factory->queryInterface(IPlugView_iid.data(), &none), kNoInterface);
  EXPECT_EQ(none, &none);

  auto classes = (*module)->classes();
  ASSERT_FALSE(classes.empty());
  // The module lists class ids as hex text, while createInstance takes the 16 raw bytes.
  auto cid = parse_cid_hex(classes.front().cid);
  ASSERT_TRUE(cid);
  ComPtr<IComponent> component;
  ASSERT_EQ(factory->createInstance(reinterpret_cast<const char*>(cid->data()),
                                    IComponent_iid.data(), component.put()),
            kResultOk);
  ASSERT_TRUE(component);
  EXPECT_TRUE(component.query<IAudioProcessor>(IAudioProcessor_iid));
  ComPtr<IPlugView> view;
  EXPECT_EQ(component->queryInterface(IPlugView_iid.data(), view.put()), kNoInterface);
}
