// The VST2 adapter against effects made in the test: probe, factory, buses, parameters, states,
// processing, host callback, editor view and its idle timer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/vst2_adapter.hpp"
#include "quorvel/rack/window.hpp"

using namespace quorvel::rack;
using namespace quorvel::rack::vst3;
namespace v2 = quorvel::rack::vst2;

namespace {

// An effect record driven by the test. The entry point hands out the one current fake.
struct Fake {
  // The C record the adapter sees. Its `object` field points back at this struct, so a `Fake` must
  // stay at its address and outlive whatever was made from it.
  v2::AEffect e{};
  v2::HostCallback host = nullptr;
  std::map<std::int32_t, std::string> strings;  // text answers by opcode
  std::vector<float> params;
  std::vector<std::string> names, labels, displays;
  std::vector<std::int32_t> ops;     // dispatcher opcodes in order
  std::vector<std::intptr_t> mains;  // the values of effMainsChanged in order
  std::vector<std::uint8_t> chunk;
  std::intptr_t vendor_version = 0;
  bool give_rect = false;
  v2::ERect rect{};
  std::vector<std::vector<std::uint8_t>> set_chunks;
  // Runs after the new value is stored, so a callback made from here can already report that value
  // to the host.
  std::function<void(Fake&, std::int32_t)> on_set;  // called inside setParameter
  // -1 means that processing has not run; tests set it back to check that a call never reached the
  // effect.
  std::int32_t last_frames = -1;

  // Sets up an effect that the probe accepts: magic, replacing process function with its flag, and
  // outputs. `RefusalsTable` takes these away one at a time, so a new requirement in the probe has
  // to be met here as well.
  Fake() {
    e.magic = v2::magic;
    e.dispatcher = &dispatch;
    e.setParameter = &set_param;
    e.getParameter = &get_param;
    e.processReplacing = &process;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = v2::flag_can_replacing;
    e.uniqueID = 0x41424344;
    e.object = this;
    strings[v2::effGetEffectName] = "abc";
  }
  // The effect's functions are plain C callbacks without a user argument, so the record's `object`
  // field is the way back to the fake.
  static Fake& of(v2::AEffect* e) { return *static_cast<Fake*>(e->object); }
  int count(std::int32_t op) const {
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }

  // Logs the opcode before answering, so `ops` also shows requests that get no useful answer.
  // Opcodes without a case of their own are looked up in `strings`, which is how a test sets the
  // effect, product and vendor names.
  static std::intptr_t dispatch(v2::AEffect* e, std::int32_t op, std::int32_t index,
                                std::intptr_t value, void* ptr, float) {
    Fake& f = of(e);
    f.ops.push_back(op);
    if (op == v2::effMainsChanged) f.mains.push_back(value);
    // An index beyond the list writes nothing and leaves the caller's buffer as it was.
    auto text = [&](const std::vector<std::string>& list) {
      if (index >= 0 && static_cast<std::size_t>(index) < list.size())
        std::strcpy(static_cast<char*>(ptr), list[static_cast<std::size_t>(index)].c_str());
    };
    switch (op) {
      case v2::effGetParamName:
        text(f.names);
        return 0;
      case v2::effGetParamLabel:
        text(f.labels);
        return 0;
      case v2::effGetParamDisplay:
        text(f.displays);
        return 0;
      case v2::effGetVendorVersion:
        return f.vendor_version;
      case v2::effGetChunk:
        // Answering 0 despite the chunk flag is what sends the adapter to its parameter format
        // when saving.
        if (f.chunk.empty()) return 0;
        *static_cast<void**>(ptr) = f.chunk.data();
        // The caller receives a pointer into `chunk`, which stays owned by the fake, and the
        // length as the return value.
        return static_cast<std::intptr_t>(f.chunk.size());
      case v2::effSetChunk: {
        auto* b = static_cast<std::uint8_t*>(ptr);
        // `value` carries the byte count. The bytes are copied because the caller's buffer need
        // not outlive the call.
        f.set_chunks.emplace_back(b, b + value);
        return 1;
      }
      case v2::effEditGetRect:
        if (f.give_rect) *static_cast<v2::ERect**>(ptr) = &f.rect;
        return f.give_rect ? 1 : 0;
      default:
        // Copies the text without a terminator, so a short answer ends where the caller's buffer
        // was already zero. That also lets a test fill the whole buffer and leave no terminator at
        // all.
        if (auto it = f.strings.find(op); it != f.strings.end() && ptr)
          std::memcpy(ptr, it->second.data(), it->second.size());
        return 0;
    }
  }
  static void set_param(v2::AEffect* e, std::int32_t i, float v) {
    Fake& f = of(e);
    if (i >= 0 && static_cast<std::size_t>(i) < f.params.size())
      f.params[static_cast<std::size_t>(i)] = v;
    if (f.on_set) f.on_set(f, i);
  }
  static float get_param(v2::AEffect* e, std::int32_t i) {
    Fake& f = of(e);
    return i >= 0 && static_cast<std::size_t>(i) < f.params.size()
               ? f.params[static_cast<std::size_t>(i)]
               : 0.0f;
  }
  // Adds 1 to each input sample and treats a channel without an input as silence. An input of 0.5
  // thus gives 1.5 and silence gives 1.0, so processed output differs from both its input and
  // untouched memory.
  static void process(v2::AEffect* e, float** in, float** out, std::int32_t frames) {
    Fake& f = of(e);
    f.last_frames = frames;
    for (std::int32_t c = 0; c < f.e.numOutputs; ++c)
      for (std::int32_t k = 0; k < frames; ++k)
        out[c][k] = (c < f.e.numInputs ? in[c][k] : 0.0f) + 1.0f;
  }
};

// The entry point takes nothing but the host callback, so the fake has to be passed through this
// global. It must be set before the entry is called. The probe and the later instance get the same
// record, which is why tests clear `ops` between the two.
Fake* current = nullptr;
bool entry_gives_null = false;

// Keeps the host callback so that tests can call the host as the effect would.
v2::AEffect* fake_entry(v2::HostCallback host) {
  if (!current || entry_gives_null) return nullptr;
  current->host = host;
  return &current->e;
}

void* entry() {
  return reinterpret_cast<void*>(&fake_entry);
}

// Makes the given fake current and probes it. A refusal becomes an empty pointer, while success
// takes over the reference that the probe returned without adding another.
ComPtr<Vst2Factory> probe(Fake& f, const std::filesystem::path& path = "fake.dll") {
  current = &f;
  auto r = probe_vst2(entry(), path);
  if (!r) return {};
  return ComPtr<Vst2Factory>::adopt(static_cast<Vst2Factory*>(*r));
}

// Holds one reference for each of the three interfaces of a single plug-in object. Members are
// destroyed in reverse order, so the factory goes last.
struct Made {
  ComPtr<Vst2Factory> factory;
  ComPtr<IComponent> component;
  ComPtr<IAudioProcessor> processor;
  ComPtr<IEditController> controller;
};

// Asks the factory for the component and queries the other two interfaces from it. The checks are
// `EXPECT` ones because a fatal gtest assertion cannot be used in a function that returns a value;
// after a failed probe the result is returned with its interfaces empty.
Made make(Fake& f) {
  Made m;
  m.factory = probe(f);
  EXPECT_TRUE(m.factory);
  if (!m.factory) return m;
  EXPECT_EQ(m.factory->createInstance(reinterpret_cast<const char*>(m.factory->info().cid.data()),
                                      IComponent_iid.data(), m.component.put()),
            kResultOk);
  m.processor = m.component.query<IAudioProcessor>(IAudioProcessor_iid);
  m.controller = m.component.query<IEditController>(IEditController_iid);
  return m;
}

std::string text128(const TChar* s) {
  return string128_to_string(s);
}

// A component handler that records what reaches it.
class Recorder final : public ComObject<Recorder, IComponentHandler> {
 public:
  // Starts with one reference, which the caller takes over with `adopt`.
  static Recorder* make() { return new Recorder(); }
  tresult beginEdit(ParamID id) noexcept override { return add("begin", id, 0); }
  tresult performEdit(ParamID id, ParamValue v) noexcept override { return add("perform", id, v); }
  tresult endEdit(ParamID id) noexcept override { return add("end", id, 0); }
  tresult restartComponent(std::int32_t) noexcept override { return kResultOk; }
  // The cast to the interface matters: the returned address must be that of the interface part,
  // not of the whole object.
  void* find_interface(const void* iid) {
    return (FUnknown_iid.matches(iid) || IComponentHandler_iid.matches(iid))
               ? static_cast<IComponentHandler*>(this)
               : nullptr;
  }
  // Empties the list as it returns it, so each call sees just what arrived since the one before.
  // The lock is needed because edits also arrive from other threads.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::mutex mutex;

 private:
  tresult add(const char* what, ParamID id, double v) {
    std::lock_guard lock(mutex);
    // Two decimals keep the expected texts short: a performed value of 1 on parameter 1 reads
    // "perform 1 1.00".
    calls.push_back(fmt::format("{} {} {:.2f}", what, id, v));
    return kResultOk;
  }
  std::vector<std::string> calls;
};

class FrameRecorder final : public ComObject<FrameRecorder, IPlugFrame> {
 public:
  static FrameRecorder* make() { return new FrameRecorder(); }
  tresult resizeView(IPlugView* view, ViewRect* r) noexcept override {
    seen_view = view;
    // Copied, since the rectangle belongs to the caller and may be gone once the call returns.
    rect = *r;
    ++calls;
    return kResultFalse;  // the answer to the effect is 1 whatever the frame says
  }
  void* find_interface(const void* iid) {
    return (FUnknown_iid.matches(iid) || IPlugFrame_iid.matches(iid))
               ? static_cast<IPlugFrame*>(this)
               : nullptr;
  }
  IPlugView* seen_view = nullptr;
  ViewRect rect{};
  int calls = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Probe and class

TEST(Vst2Probe, RefusalsTable) {
  // Each row spoils one thing in an otherwise acceptable fake and names the exact refusal text.
  struct Row {
    const char* what;
    std::function<void(Fake&)> change;
    bool null_entry;
    std::string_view text;
  } rows[] = {
      {"entry gives null", [](Fake&) {}, true, vst2_did_not_start},
      {"wrong magic", [](Fake& f) { f.e.magic = 0x12345678; }, false, vst2_not_vst2},
      {"no processReplacing", [](Fake& f) { f.e.processReplacing = nullptr; }, false, vst2_old_api},
      {"no can-replace flag", [](Fake& f) { f.e.flags = 0; }, false, vst2_old_api},
      {"no outputs", [](Fake& f) { f.e.numOutputs = 0; }, false, vst2_old_api},
  };
  for (const Row& r : rows) {
    Fake f;
    r.change(f);
    current = &f;
    entry_gives_null = r.null_entry;
    auto result = probe_vst2(entry(), "x.dll");
    // Put back before the assertions, which can leave the test early and would otherwise spoil the
    // tests after it.
    entry_gives_null = false;
    ASSERT_FALSE(result) << r.what;
    EXPECT_EQ(result.error(), r.text) << r.what;
    // These effects were opened before they were judged too old, so the probe owes them a close.
    if (r.text == vst2_old_api) {
      ASSERT_FALSE(f.ops.empty());
      EXPECT_EQ(f.ops.front(), v2::effOpen) << r.what;
      EXPECT_EQ(f.ops.back(), v2::effClose) << r.what << ": the probe effect is closed first";
    }
  }
}

TEST(Vst2Probe, NamesVendorsAndVersionsTable) {
  // The name comes from the effect name, then the product string, then the file name without its
  // extension; ".hidden" counts as a name with no extension. A vendor version of zero or below
  // gives an empty text, and blanks around the vendor are trimmed. The single byte E9 is not valid
  // UTF-8 and is read as Latin-1, which becomes the two bytes C3 A9.
  struct Row {
    std::string effect_name, product, vendor;
    std::intptr_t version;
    std::filesystem::path path;
    std::string name, vendor_text, version_text;
  } rows[] = {
      {"abc", "", "Maker", 1200, "x.dll", "abc", "Maker", "1200"},
      {"", "Product", "", 0, "x.dll", "Product", "", ""},
      {"", "", "", -3, "/p/Foo Bar.dll", "Foo Bar", "", ""},
      {"", "", "", 0, "/p/.hidden", ".hidden", "", ""},
      {"\xE9", "", "  Spaced  ", 1, "x.dll", "\xC3\xA9", "Spaced", "1"},
      {std::string(600, 'N'), "", "", 0, "x.dll", std::string(512, 'N'), "", ""},
  };
  for (const Row& r : rows) {
    Fake f;
    // 511 characters leave room for one terminator in a 512-byte buffer.
    f.strings[v2::effGetEffectName] = r.effect_name.substr(0, 511);
    if (r.effect_name.size() > 511) {
      // Fill the whole 512-byte buffer: no terminator at all.
      f.strings[v2::effGetEffectName] = std::string(512, 'N');
    }
    f.strings[v2::effGetProductString] = r.product;
    f.strings[v2::effGetVendorString] = r.vendor;
    f.vendor_version = r.version;
    auto factory = probe(f, r.path);
    ASSERT_TRUE(factory) << r.name;
    EXPECT_EQ(factory->info().name, r.name);
    EXPECT_EQ(factory->info().vendor, r.vendor_text);
    EXPECT_EQ(factory->info().version, r.version_text);
    // The class id depends on the name finally chosen, so an effect without a name of its own gets
    // a different id when its file is renamed.
    EXPECT_EQ(factory->info().cid, vst2_class_id(f.e.uniqueID, r.name));
  }
}

TEST(Vst2Probe, ClassIdBytes) {
  auto id = vst2_class_id(0x41424344, "abc");
  // The id is a four-byte tag, the effect's unique ID with its high byte first, and the 64-bit
  // FNV-1a hash of the name, also high byte first. Saved references to a class rely on this layout
  // staying the same.
  std::array<std::uint8_t, 16> expected{'Q',  'V',  '2',  0,    0x41, 0x42, 0x43, 0x44,
                                        0xE7, 0x1F, 0xA2, 0x19, 0x05, 0x41, 0x57, 0x4B};
  EXPECT_EQ(id, expected);
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  // With an ID of -1 the middle four bytes are all FF, and the empty name leaves the hash at its
  // starting value, the one checked above.
  EXPECT_EQ(cid_hex(vst2_class_id(-1, "")), "51563200FFFFFFFFCBF29CE484222325");
}

TEST(Vst2Factory, InfoForEffectsAndSynths) {
  for (bool synth : {false, true}) {
    Fake f;
    if (synth) f.e.flags |= v2::flag_is_synth;
    // 80 characters do not fit the 64-byte vendor field, so 63 remain in front of the terminator.
    f.strings[v2::effGetVendorString] = std::string(80, 'V');
    f.vendor_version = 7;
    auto factory = probe(f);
    ASSERT_TRUE(factory);
    PFactoryInfo fi;
    ASSERT_EQ(factory->getFactoryInfo(&fi), kResultOk);
    EXPECT_EQ(cstring_to_string(fi.vendor, 64), std::string(63, 'V'));
    EXPECT_EQ(fi.url[0], 0);
    EXPECT_EQ(factory->countClasses(), 1);
    PClassInfo2 c;
    EXPECT_EQ(factory->getClassInfo2(1, &c), kInvalidArgument);
    ASSERT_EQ(factory->getClassInfo2(0, &c), kResultOk);
    EXPECT_EQ(std::memcmp(c.cid, factory->info().cid.data(), 16), 0);
    EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
    EXPECT_STREQ(c.category, "Audio Module Class");
    EXPECT_STREQ(c.name, "abc");
    EXPECT_STREQ(c.subCategories, synth ? "Instrument|VST2" : "Fx|VST2");
    EXPECT_STREQ(c.version, "7");
    EXPECT_STREQ(c.sdkVersion, "VST 2.4");
    PClassInfo c1;
    EXPECT_EQ(factory->getClassInfo(-1, &c1), kInvalidArgument);
    ASSERT_EQ(factory->getClassInfo(0, &c1), kResultOk);
    EXPECT_STREQ(c1.name, "abc");

    ComPtr<IPluginFactory2> f2 = factory.query<IPluginFactory2>(IPluginFactory2_iid);
    EXPECT_TRUE(f2);
    // Starts as a non-null pointer so that the check below can tell that a refused query leaves it
    // untouched.
    void* none = &fi;
    EXPECT_EQ(factory->queryInterface(IComponent_iid.data(), &none), kNoInterface);
    EXPECT_EQ(none, &fi);
  }
}

// Texts cut to their fields end at a whole character: the 64-byte fields keep at most 63 bytes of
// UTF-8, the 128-unit fields at most 127 UTF-16 units, and a character that would not fit whole
// (a two- or three-byte sequence, a pair of surrogates) is left out, never cut in two.
TEST(Vst2Factory, TextsAreCutToTheirFieldsAtAWholeCharacter) {
  struct Row {
    std::string text;
    std::size_t kept_bytes;  // of the UTF-8 text, in the 8-bit fields
  };
  const Row cstring_rows[] = {
      {std::string(61, 'V') + "\u00E9", 63},        // fits whole
      {std::string(62, 'V') + "\u00E9", 62},        // its second byte would be the 64th
      {std::string(61, 'V') + "\u20AC", 61},        // three bytes from the 62nd
      {std::string(60, 'V') + "\u20AC" + "V", 63},  // fits, then the cut
      {std::string(60, 'V') + "\U0001D11E", 60},    // four bytes from the 61st
  };
  // One text goes through four fields of the same size: the factory's vendor, the class name, the
  // class vendor and the host's vendor string. All of them must cut at the same byte.
  for (const Row& r : cstring_rows) {
    SCOPED_TRACE(r.kept_bytes);
    Fake f;
    f.strings[v2::effGetEffectName] = r.text;
    f.strings[v2::effGetVendorString] = r.text;
    auto factory = probe(f);
    ASSERT_TRUE(factory);
    PFactoryInfo fi;
    ASSERT_EQ(factory->getFactoryInfo(&fi), kResultOk);
    EXPECT_EQ(std::string(fi.vendor), r.text.substr(0, r.kept_bytes));
    PClassInfo2 c;
    ASSERT_EQ(factory->getClassInfo2(0, &c), kResultOk);
    EXPECT_EQ(std::string(c.name), r.text.substr(0, r.kept_bytes));
    EXPECT_EQ(std::string(c.vendor), r.text.substr(0, r.kept_bytes));
    set_vst2_host_identity(r.text, r.text);
    char host_text[64];
    EXPECT_EQ(vst2_host_callback(nullptr, v2::audioMasterGetVendorString, 0, 0, host_text, 0), 1);
    EXPECT_EQ(std::string(host_text), r.text.substr(0, r.kept_bytes));
  }
  // The host identity is global to the process, so it is put back for the tests that follow.
  set_vst2_host_identity("VESKO DUO", "VESKO DUO");

  struct Units {
    std::string text;
    std::u16string kept;
  };
  // A character beyond the basic plane takes two UTF-16 units. After 125 letters it ends at unit
  // 127 and fits; after 126 it would need 128 and is dropped whole. In the last row the one-unit
  // letter takes the 127th place, and the pair after it is dropped.
  const Units string128_rows[] = {
      {std::string(125, 'a') + "\U0001D11E", std::u16string(125, u'a') + u"\U0001D11E"},
      {std::string(126, 'a') + "\U0001D11E", std::u16string(126, u'a')},
      {std::string(126, 'a') + "\u00E9\U0001D11E", std::u16string(126, u'a') + u"\u00E9"},
  };
  for (const Units& r : string128_rows) {
    SCOPED_TRACE(r.text.size());
    Fake f;
    f.e.numParams = 1;
    // Equal to the value asked for below, because the effect's own display text is used just for
    // the value it currently holds; another value would give a percentage.
    f.params = {0.5f};
    f.names = {r.text};
    f.displays = {r.text};
    Made m = make(f);
    ParameterInfo p;
    ASSERT_EQ(m.controller->getParameterInfo(0, &p), kResultOk);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p.title)), r.kept);
    String128 s{};
    ASSERT_EQ(m.controller->getParamStringByValue(0, 0.5, s), kResultOk);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s)), r.kept);
  }
}

TEST(Vst2Factory, CreateInstanceArgumentsAndFreshEffect) {
  Fake f;
  auto factory = probe(f);
  ASSERT_TRUE(factory);
  EXPECT_EQ(f.e.resvd1, 0) << "the probe never sets the host field";
  const char* cid = reinterpret_cast<const char*>(factory->info().cid.data());
  void* obj = nullptr;
  EXPECT_EQ(factory->createInstance(nullptr, IComponent_iid.data(), &obj), kInvalidArgument);
  EXPECT_EQ(factory->createInstance(cid, IComponent_iid.data(), nullptr), kInvalidArgument);
  // One flipped bit makes an unknown class id, which counts as a bad argument. An effect that
  // fails to start with a known id gives `kResultFalse` instead.
  auto other = factory->info().cid;
  other[15] ^= 1;
  EXPECT_EQ(factory->createInstance(reinterpret_cast<const char*>(other.data()),
                                    IComponent_iid.data(), &obj),
            kInvalidArgument);
  entry_gives_null = true;
  EXPECT_EQ(factory->createInstance(cid, IComponent_iid.data(), &obj), kResultFalse);
  entry_gives_null = false;
  f.e.magic = 0;
  EXPECT_EQ(factory->createInstance(cid, IComponent_iid.data(), &obj), kResultFalse);
  f.e.magic = v2::magic;

  // An interface the object does not answer: it is made and closed again at once.
  f.ops.clear();
  EXPECT_EQ(factory->createInstance(cid, IConnectionPoint_iid.data(), &obj), kNoInterface);
  // The refused object must not leave an open effect behind.
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effOpen, v2::effClose}));

  f.ops.clear();
  // Zeroed so that the check after the call shows that this creation fills the host field.
  f.e.resvd1 = 0;
  ComPtr<IComponent> c;
  ASSERT_EQ(factory->createInstance(cid, IComponent_iid.data(), c.put()), kResultOk);
  EXPECT_NE(f.e.resvd1, 0);
  EXPECT_EQ(f.ops, std::vector<std::int32_t>{v2::effOpen});
  // `addRef` returns the new count, so 2 means that one reference existed before. The release
  // after it restores that.
  EXPECT_EQ(c->addRef(), 2u) << "the caller holds the only reference";
  c->release();
}

// ---------------------------------------------------------------------------------------------
// Object model

TEST(Vst2Plugin, InterfacesShareOneCount) {
  Fake f;
  Made m = make(f);
  ASSERT_TRUE(m.component && m.processor && m.controller);
  // Whichever interface is asked, the same id must give the same address. `FUnknown` and
  // `IPluginBase` are reachable through both the component and the controller, so the adapter has
  // to settle on one, and it is the component.
  struct Row {
    const Uid* iid;
    void* expected;
  } rows[] = {
      {&FUnknown_iid, m.component.get()},         {&IPluginBase_iid, m.component.get()},
      {&IComponent_iid, m.component.get()},       {&IAudioProcessor_iid, m.processor.get()},
      {&IEditController_iid, m.controller.get()},
  };
  for (FUnknown* face :
       std::initializer_list<FUnknown*>{m.component.get(), m.processor.get(), m.controller.get()}) {
    for (const Row& r : rows) {
      void* obj = nullptr;
      ASSERT_EQ(face->queryInterface(r.iid->data(), &obj), kResultOk);
      EXPECT_EQ(obj, r.expected);
      // A successful query added a reference; without this release the count checked at the end
      // would be off.
      static_cast<FUnknown*>(obj)->release();
    }
    void* obj = nullptr;
    EXPECT_EQ(face->queryInterface(IConnectionPoint_iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
  }
  // Three holders: component, processor, controller.
  EXPECT_EQ(m.processor->addRef(), 4u);
  // Releases through another interface the reference that the processor just added. Going from 4
  // to 3 shows that the count is shared.
  EXPECT_EQ(m.controller->release(), 3u);
}

TEST(Vst2Plugin, TerminateOnceFromEitherFace) {
  Fake f;
  Made m = make(f);
  f.ops.clear();
  // Component and controller both offer `terminate`, and a host may call both. The second call
  // succeeds as well but must not close the effect again.
  EXPECT_EQ(m.controller->terminate(), kResultOk);
  EXPECT_EQ(m.component->terminate(), kResultOk);
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effClose}));
  // Everything behaves as without an effect now.
  EXPECT_EQ(m.component->getBusCount(kAudio, kOutput), 0);
  // Calls after the end must not reach the closed effect: counts are zero, activation fails and no
  // view is made.
  EXPECT_EQ(m.component->setActive(true), kResultFalse);
  EXPECT_EQ(m.controller->getParameterCount(), 0);
  EXPECT_EQ(m.controller->createView("editor"), nullptr);
  m = {};
  EXPECT_EQ(f.ops.size(), 1u) << "destruction after terminate sends nothing more";
}

TEST(Vst2Plugin, DestructionWithoutTerminateClosesTheEffect) {
  Fake f;
  {
    Made m = make(f);
    ASSERT_EQ(m.component->setActive(true), kResultOk);
    f.ops.clear();
  }
  // An active effect is switched off before it is closed, even when the host merely drops its
  // references.
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effMainsChanged, v2::effClose}));
  EXPECT_EQ(f.mains.back(), 0);
}

// Each switch-on is matched by exactly one switch-off, whoever ends the effect; an effect that was
// never switched on is never switched off (plug-ins that check it assert otherwise).
TEST(Vst2Plugin, MainsAreSwitchedOffOnceForEachSwitchOn) {
  struct Case {
    const char* name;
    std::vector<bool> active;  // setActive calls before the end
    bool terminate;            // terminate, or only the last release
    std::vector<std::intptr_t> mains;
  } cases[] = {
      {"never active", {}, true, {}},
      {"on, off, terminate", {true, false}, true, {1, 0}},
      {"on, terminate", {true}, true, {1, 0}},
      {"on, released", {true}, false, {1, 0}},
      {"on twice, off twice", {true, true, false, false}, true, {1, 0}},
      {"off only", {false}, false, {}},
      {"on, off, on, released", {true, false, true}, false, {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    Fake f;
    {
      // The inner scope ends before the checks, so the last release is part of what is measured.
      // `ops` is cleared after creation but `mains` is not, which means a switch sent during the
      // probe or creation would fail the test too.
      Made m = make(f);
      f.ops.clear();
      for (bool a : c.active) EXPECT_EQ(m.component->setActive(a), kResultOk) << c.name;
      if (c.terminate) {
        EXPECT_EQ(m.component->terminate(), kResultOk);
        EXPECT_EQ(m.controller->terminate(), kResultOk);
      }
    }
    EXPECT_EQ(f.mains, c.mains) << c.name;
    EXPECT_EQ(f.count(v2::effClose), 1) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Buses

TEST(Vst2Plugin, BusesAndArrangementsTable) {
  const SpeakerArrangement M = kSpeakerMono, S = kSpeakerStereo;
  using Shape = std::vector<SpeakerArrangement>;
  using Proposal = std::pair<Shape, Shape>;
  // One channel is offered as mono and two or more as stereo, so 4 in and 6 out becomes stereo on
  // both sides. `accepted` lists the proposals the effect takes; the loops below try all 16 pairs
  // of shapes and expect a refusal for the rest.
  struct Row {
    std::int32_t ins, outs;
    std::int32_t in_bus_count, in_channels, out_channels;
    std::vector<Proposal> accepted;
  } rows[] = {
      {2, 2, 1, 2, 2, {{{S}, {S}}}},
      {1, 1, 1, 1, 1, {{{M}, {M}}}},
      {1, 2, 1, 1, 2, {{{M}, {S}}}},
      {4, 6, 1, 2, 2, {{{S}, {S}}}},
      // Without inputs: one output bus alone, or the one input and output pair.
      {0, 2, 0, 0, 2, {{{}, {S}}, {{S}, {S}}}},
      {0, 1, 0, 0, 1, {{{}, {M}}, {{S}, {M}}}},
  };
  const std::vector<std::vector<SpeakerArrangement>> shapes = {{}, {M}, {S}, {S, S}};
  for (const Row& r : rows) {
    Fake f;
    f.e.numInputs = r.ins;
    f.e.numOutputs = r.outs;
    Made m = make(f);
    std::string at = fmt::format("{} in {} out", r.ins, r.outs);
    EXPECT_EQ(m.component->getBusCount(kAudio, kInput), r.in_bus_count) << at;
    EXPECT_EQ(m.component->getBusCount(kAudio, kOutput), 1) << at;
    EXPECT_EQ(m.component->getBusCount(kEvent, kInput), 0) << at;
    BusInfo bi;
    // With no inputs the bus count is 0, yet the info for input bus 0 is still answered, with zero
    // channels. The arrangement query further down does refuse it.
    ASSERT_EQ(m.component->getBusInfo(kAudio, kInput, 0, &bi), kResultOk);
    EXPECT_EQ(bi.channelCount, r.in_channels) << at;
    EXPECT_EQ(text128(bi.name), "Input");
    ASSERT_EQ(m.component->getBusInfo(kAudio, kOutput, 0, &bi), kResultOk);
    EXPECT_EQ(bi.channelCount, r.out_channels) << at;
    EXPECT_EQ(text128(bi.name), "Output");
    EXPECT_EQ(bi.flags, 1u);
    EXPECT_EQ(m.component->getBusInfo(kAudio, kOutput, 1, &bi), kInvalidArgument);
    EXPECT_EQ(m.component->getBusInfo(kEvent, kOutput, 0, &bi), kInvalidArgument);

    SpeakerArrangement a = 0;
    EXPECT_EQ(m.processor->getBusArrangement(kInput, 0, &a),
              r.ins >= 1 ? kResultOk : kInvalidArgument)
        << at;
    EXPECT_EQ(m.processor->getBusArrangement(kOutput, 1, &a), kInvalidArgument);

    for (const auto& in : shapes) {
      for (const auto& out : shapes) {
        // Working copies, because `setBusArrangements` takes pointers to non-const arrays.
        auto i = in, o = out;
        bool ok =
            std::find(r.accepted.begin(), r.accepted.end(), Proposal{in, out}) != r.accepted.end();
        tresult want = ok ? kResultOk : kResultFalse;
        EXPECT_EQ(m.processor->setBusArrangements(i.data(), static_cast<std::int32_t>(i.size()),
                                                  o.data(), static_cast<std::int32_t>(o.size())),
                  want)
            << at << " proposal " << in.size() << "/" << out.size();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(Vst2Plugin, ParameterInfoAndTexts) {
  Fake f;
  f.e.numParams = 5;
  f.params = {0.25f, 0.0f, 0.0f, 0.0f, 0.125f};
  f.names = {"Gain", "", "", "", ""};
  f.labels = {"dB", "", "", "", ""};
  f.displays = {"-6.0", "", "", "", "Off"};
  Made m = make(f);
  EXPECT_EQ(m.controller->getParameterCount(), 5);
  ParameterInfo p;
  ASSERT_EQ(m.controller->getParameterInfo(0, &p), kResultOk);
  EXPECT_EQ(p.id, 0u);
  EXPECT_EQ(text128(p.title), "Gain");
  EXPECT_EQ(text128(p.shortTitle), "Gain");
  EXPECT_EQ(text128(p.units), "dB");
  // Nothing has written the parameter yet, so the value the effect came with is reported as its
  // default.
  EXPECT_DOUBLE_EQ(p.defaultNormalizedValue, 0.25);
  EXPECT_EQ(p.flags, kCanAutomate);
  ASSERT_EQ(m.controller->getParameterInfo(4, &p), kResultOk);
  // An empty name is replaced by a number counted from one, so index 4 gives 5.
  EXPECT_EQ(text128(p.title), "Parameter 5");
  EXPECT_EQ(m.controller->getParameterInfo(5, &p), kInvalidArgument);
  EXPECT_EQ(m.controller->getParameterInfo(-1, &p), kInvalidArgument);
  EXPECT_EQ(m.controller->getParameterInfo(0, nullptr), kInvalidArgument);

  // The effect can only describe the value it holds, so its display text is used when the asked
  // value matches the current one; 0.250001 still counts as 0.25, so the match has a tolerance.
  // The label follows after a space, and an empty label adds nothing. Other values fall back to a
  // percentage, such as 0.5 to "50%".
  struct Row {
    ParamID id;
    double value;
    std::string text;
  } rows[] = {
      {0, 0.25, "-6.0 dB"}, {0, 0.250001, "-6.0 dB"}, {0, 0.5, "50%"},
      {0, 0.0, "0%"},       {4, 0.125, "Off"},        {4, 1.0, "100%"},
  };
  for (const Row& r : rows) {
    String128 s{};
    ASSERT_EQ(m.controller->getParamStringByValue(r.id, r.value, s), kResultOk);
    EXPECT_EQ(text128(s), r.text) << r.id << " " << r.value;
  }
  String128 s{};
  EXPECT_EQ(m.controller->getParamStringByValue(5, 0.0, s), kInvalidArgument);
  EXPECT_EQ(m.controller->getParamStringByValue(0, 0.0, nullptr), kInvalidArgument);
  ParamValue v = 0;
  EXPECT_EQ(m.controller->getParamValueByString(0, s, &v), kNotImplemented);
  // Plain values are the normalised ones, with no scaling between them.
  EXPECT_DOUBLE_EQ(m.controller->normalizedParamToPlain(0, 0.3), 0.3);

  EXPECT_DOUBLE_EQ(m.controller->getParamNormalized(4), 0.125);
  // Reading an unknown parameter gives 0, while writing one is refused as a bad argument.
  EXPECT_DOUBLE_EQ(m.controller->getParamNormalized(5), 0.0);
  EXPECT_EQ(m.controller->setParamNormalized(1, 0.75), kResultOk);
  EXPECT_FLOAT_EQ(f.params[1], 0.75f);
  EXPECT_EQ(m.controller->setParamNormalized(5, 0.75), kInvalidArgument);
}

TEST(Vst2Plugin, HostWritesAreNotEchoedAsEditsButOtherThreadsAre) {
  Fake f;
  f.e.numParams = 2;
  f.params = {0.0f, 0.0f};
  // Like many effects, it reports every change as automation, the host's own ones too.
  f.on_set = [](Fake& fx, std::int32_t i) {
    fx.host(&fx.e, v2::audioMasterAutomate, i, 0, nullptr, fx.params[static_cast<std::size_t>(i)]);
  };
  Made m = make(f);
  auto rec = ComPtr<Recorder>::adopt(Recorder::make());
  ASSERT_EQ(m.controller->setComponentHandler(rec.get()), kResultOk);

  // The write calls `on_set` on this same thread, so the automation arrives at the host callback
  // while the host's own write is still running.
  m.controller->setParamNormalized(0, 0.5);
  EXPECT_TRUE(rec->take().empty()) << "the host's own write came back as an edit";

  // The same automation from another thread (an editor or worker of the effect) is an edit.
  std::thread t([&] {
    f.host(&f.e, v2::audioMasterBeginEdit, 1, 0, nullptr, 0.0f);
    f.host(&f.e, v2::audioMasterAutomate, 1, 0, nullptr, 1.5f);  // clamped to 1
    f.host(&f.e, v2::audioMasterEndEdit, 1, 0, nullptr, 0.0f);
  });
  // Joined before reading the recorder, so all three calls have arrived.
  t.join();
  EXPECT_EQ(rec->take(),
            (std::vector<std::string>{"begin 1 0.00", "perform 1 1.00", "end 1 0.00"}));

  // While someone holds the handler slot, the request is dropped rather than waited for.
  {
    // The component pointer is cast down to the adapter's class to reach its host context, which
    // the interfaces do not expose.
    auto* plugin = static_cast<Vst2Plugin*>(m.component.get());
    std::lock_guard busy(plugin->host().handler_mutex);
    std::thread u([&] { f.host(&f.e, v2::audioMasterAutomate, 0, 0, nullptr, 0.25f); });
    // If the callback waited for the mutex, this join would never return, because this thread
    // holds it until the end of the scope.
    u.join();
  }
  EXPECT_TRUE(rec->take().empty());

  ASSERT_EQ(m.controller->setComponentHandler(nullptr), kResultOk);
  std::thread w([&] { f.host(&f.e, v2::audioMasterAutomate, 0, 0, nullptr, 0.25f); });
  w.join();
  EXPECT_TRUE(rec->take().empty());
  // One reference is the test's own and one comes from this `addRef`; a handler kept by the
  // adapter would make it 3.
  EXPECT_EQ(rec->addRef(), 2u) << "the adapter let go of the handler";
  rec->release();
}

// ---------------------------------------------------------------------------------------------
// States

namespace {
// Returns the bytes the component writes into a fresh memory stream.
std::vector<std::uint8_t> save(Made& m) {
  auto s = ComPtr<MemoryStream>::adopt(MemoryStream::make());
  EXPECT_EQ(m.component->getState(s.get()), kResultOk);
  return s->take_bytes();
}
tresult restore(Made& m, std::vector<std::uint8_t> bytes) {
  auto s = ComPtr<MemoryStream>::adopt(MemoryStream::make(std::move(bytes)));
  return m.component->setState(s.get());
}
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
// Builds a parameter state: the tag, a 32-bit count with its low byte first, then the raw floats.
// The count is passed separately so that a test can make it disagree with the values:
// `params_blob({0.1f}, 2)` is 12 bytes long while its header promises 16.
std::vector<std::uint8_t> params_blob(std::vector<float> values, std::uint32_t declared) {
  std::vector<std::uint8_t> b = bytes_of("QV2P");
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  for (float v : values) {
    std::uint8_t raw[4];
    std::memcpy(raw, &v, 4);
    b.insert(b.end(), raw, raw + 4);
  }
  return b;
}
}  // namespace

TEST(Vst2State, ChunkFormatRoundTrip) {
  Fake f;
  f.e.flags |= v2::flag_program_chunks;
  f.chunk = bytes_of("chunk!");
  Made m = make(f);
  auto saved = save(m);
  // Tag, length and data make 4 + 4 + 6 = 14 bytes. The size is given explicitly because the zero
  // bytes would otherwise end the literal early.
  EXPECT_EQ(saved, bytes_of(std::string("QV2C\x06\0\0\0chunk!", 14)));
  EXPECT_EQ(m.controller->getState(nullptr), kResultOk) << "the controller writes nothing";

  auto extra = saved;
  extra.push_back(0xAA);  // extra bytes after the data are ignored
  EXPECT_EQ(restore(m, extra), kResultOk);
  ASSERT_EQ(f.set_chunks.size(), 1u);
  EXPECT_EQ(f.set_chunks[0], bytes_of("chunk!"));
}

TEST(Vst2State, ParametersFormatAndChunkFallback) {
  Fake f;
  f.e.flags |= v2::flag_program_chunks;  // but effGetChunk answers 0
  f.e.numParams = 2;
  f.params = {0.5f, 0.25f};
  Made m = make(f);
  EXPECT_EQ(save(m), params_blob({0.5f, 0.25f}, 2));

  // More values than parameters: only the existing ones are set.
  EXPECT_EQ(restore(m, params_blob({0.125f, 1.0f, 0.75f}, 3)), kResultOk);
  // Three values came for two parameters; the third is dropped without making the restore fail.
  EXPECT_EQ(f.params, (std::vector<float>{0.125f, 1.0f}));
}

TEST(Vst2State, RefusedBlobsChangeNothing) {
  Fake f;
  f.e.numParams = 2;
  f.params = {0.5f, 0.25f};
  f.e.flags |= v2::flag_program_chunks;
  Made m = make(f);
  // Covers a missing header, a chunk of length zero, an unknown tag, and counts larger than the
  // data that follows. The fake supports chunks and has parameters, so a refusal here comes from
  // the bytes and not from a missing feature.
  std::vector<std::vector<std::uint8_t>> refused = {
      {},
      bytes_of("QV2P"),
      bytes_of(std::string("QV2C\x00\x00\x00\x00", 8)),
      bytes_of(std::string("QV2P\x01\x00\x00\x00", 8)),
      bytes_of("XXXXabcdefgh"),
      params_blob({0.1f}, 2),                          // declares two values, holds one
      bytes_of(std::string("QV2C\x09\0\0\0abc", 11)),  // declares nine bytes, holds three
  };
  for (const auto& b : refused) EXPECT_EQ(restore(m, b), kResultFalse) << b.size();
  // The lengths have to be checked before the first value is set, or the 0.1 of the short blob
  // would show up here.
  EXPECT_EQ(f.params, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_TRUE(f.set_chunks.empty());
  EXPECT_EQ(m.component->setState(nullptr), kInvalidArgument);
}

TEST(Vst2State, EffectWithoutParametersRestoresItsOwnState) {
  Fake f;
  f.e.numParams = 0;
  Made m = make(f);
  auto saved = save(m);
  // A count of zero with nothing after it is a complete state, so the effect can take back what it
  // saved. A zero-length chunk, by contrast, is refused above.
  EXPECT_EQ(saved, bytes_of(std::string("QV2P\0\0\0\0", 8)));
  EXPECT_EQ(restore(m, saved), kResultOk);
  EXPECT_EQ(m.component->getState(nullptr), kInvalidArgument);
}

// ---------------------------------------------------------------------------------------------
// Processing

TEST(Vst2Process, SetupActivateAndBlocks) {
  Fake f;
  f.e.numParams = 1;
  f.params = {0.0f};
  f.e.initialDelay = 64;
  Made m = make(f);
  EXPECT_EQ(m.processor->canProcessSampleSize(kSample32), kResultOk);
  EXPECT_EQ(m.processor->canProcessSampleSize(kSample64), kNotImplemented);
  EXPECT_EQ(m.processor->getLatencySamples(), 64u);

  // Without set-up there are no buffers: the call is refused instead of running off them.
  std::vector<float> l(300, 0.5f), r(300, 0.5f), ol(300, -7.0f), orr(300, -7.0f);
  // The outputs start at -7, a value the fake never produces from this input, so a sample that
  // still holds it was not written.
  float* ins[] = {l.data(), r.data()};
  float* outs[] = {ol.data(), orr.data()};
  AudioBusBuffers in{2, 0, {ins}}, out{2, 0, {outs}};
  ProcessData d{};
  d.numSamples = 300;
  d.numInputs = 1;
  d.numOutputs = 1;
  d.inputs = &in;
  d.outputs = &out;
  // Processing depends on `setupProcessing`, which sets the largest block size the adapter
  // prepares for.
  EXPECT_EQ(m.processor->process(&d), kResultFalse);

  // The largest block is 256 frames, less than the 300 offered below, so the limit comes into
  // play.
  ProcessSetup setup{kRealtime, kSample32, 256, 44100.0};
  ASSERT_EQ(m.processor->setupProcessing(&setup), kResultOk);
  EXPECT_EQ(f.host(&f.e, v2::audioMasterGetSampleRate, 0, 0, nullptr, 0), 44100);
  EXPECT_EQ(f.host(&f.e, v2::audioMasterGetBlockSize, 0, 0, nullptr, 0), 256);
  f.ops.clear();
  ASSERT_EQ(m.component->setActive(true), kResultOk);
  ASSERT_EQ(m.processor->setProcessing(true), kResultOk);
  // The rate and block size are sent on activation, before the effect is switched on, and
  // processing starts last. The log was cleared after the set-up, so this is the whole sequence.
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effSetSampleRate, v2::effSetBlockSize,
                                              v2::effMainsChanged, v2::effStartProcess}));

  // A block longer than the maximum: only the maximum's frames are processed.
  auto changes = ComPtr<ParameterChanges>::adopt(ParameterChanges::make());
  ParamID pid = 0;
  std::int32_t qi = 0;
  IParamValueQueue* q = changes->addParameterData(&pid, &qi);
  q->addPoint(0, 0.1, &qi);
  q->addPoint(10, 0.9, &qi);
  // There is no parameter 7. Its queue is skipped and the block still succeeds.
  ParamID bad = 7;
  changes->addParameterData(&bad, &qi)->addPoint(0, 0.5, &qi);
  d.inputParameterChanges = changes.get();
  ASSERT_EQ(m.processor->process(&d), kResultOk);
  // The host asked for 300 frames. Samples up to index 255 are processed, and index 256 still
  // holds its starting value.
  EXPECT_EQ(f.last_frames, 256);
  EXPECT_FLOAT_EQ(f.params[0], 0.9f) << "the last point of a queue is applied";
  EXPECT_FLOAT_EQ(ol[0], 1.5f);
  EXPECT_FLOAT_EQ(ol[255], 1.5f);
  EXPECT_FLOAT_EQ(ol[256], -7.0f);
  EXPECT_FLOAT_EQ(orr[255], 1.5f);

  // A missing host input channel reads as silence; a missing output goes to the adapter's buffer.
  ins[1] = nullptr;
  outs[1] = nullptr;
  d.numSamples = 10;
  ASSERT_EQ(m.processor->process(&d), kResultOk);
  EXPECT_EQ(f.last_frames, 10);
  // The two missing channels must not disturb the first one, which still reads 0.5 and adds 1.
  EXPECT_FLOAT_EQ(ol[0], 1.5f);

  // No outputs or no samples: nothing runs, still success.
  f.last_frames = -1;
  // `last_frames` was set to -1 first, so its staying there shows that the effect was not called
  // for either empty block.
  d.numOutputs = 0;
  EXPECT_EQ(m.processor->process(&d), kResultOk);
  d.numOutputs = 1;
  d.numSamples = 0;
  EXPECT_EQ(m.processor->process(&d), kResultOk);
  EXPECT_EQ(f.last_frames, -1);
  EXPECT_EQ(m.processor->process(nullptr), kResultFalse);

  f.ops.clear();
  m.processor->setProcessing(false);
  m.component->setActive(false);
  // The reverse of activation: processing stops before the effect is switched off.
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effStopProcess, v2::effMainsChanged}));
}

TEST(Vst2Process, SynthWithoutInputs) {
  Fake f;
  f.e.numInputs = 0;
  f.e.flags |= v2::flag_is_synth;
  Made m = make(f);
  ProcessSetup setup{kRealtime, kSample32, 64, 48000.0};
  ASSERT_EQ(m.processor->setupProcessing(&setup), kResultOk);
  std::vector<float> ol(64), orr(64);
  float* outs[] = {ol.data(), orr.data()};
  AudioBusBuffers out{2, 0, {outs}};
  // Value-initialised, so the input pointer is null and the input count zero, as a host would pass
  // for a synth.
  ProcessData d{};
  d.numSamples = 64;
  d.numOutputs = 1;
  d.outputs = &out;
  ASSERT_EQ(m.processor->process(&d), kResultOk);
  // The fake adds 1 to silence on channels without an input, so 1.0 in the last sample shows that
  // the whole block ran.
  EXPECT_FLOAT_EQ(ol[63], 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Host callback

TEST(Vst2HostCallback, AnswersTable) {
  Fake f;
  f.e.uniqueID = 1234;
  Made m = make(f);    // gives f.e a host context
  v2::AEffect bare{};  // an effect without context
  char text[80];
  // The answers without a context must hold both for a bare effect record and for a null one, so
  // the loop checks each row three times. The rate of 48000 and the block size of 512 are what the
  // adapter reports before any set-up. Edit requests answer 0 because no component handler is set.
  struct Row {
    std::int32_t opcode;
    std::intptr_t with_context, without;
    const char* ptr_text;
  } rows[] = {
      {v2::audioMasterVersion, 2400, 2400, nullptr},
      {v2::audioMasterCurrentId, 1234, 0, nullptr},
      {v2::audioMasterIdle, 0, 0, nullptr},
      {v2::audioMasterGetTime, 0, 0, nullptr},
      {v2::audioMasterProcessEvents, 0, 0, nullptr},
      {v2::audioMasterIOChanged, 0, 0, nullptr},
      {v2::audioMasterNeedIdle, 1, 1, nullptr},
      {v2::audioMasterSizeWindow, 0, 0, nullptr},  // no view, no frame
      {v2::audioMasterGetSampleRate, 48000, 48000, nullptr},
      {v2::audioMasterGetBlockSize, 512, 512, nullptr},
      {v2::audioMasterGetCurrentProcessLevel, 0, 0, nullptr},
      {v2::audioMasterGetAutomationState, 1, 1, nullptr},
      {v2::audioMasterGetVendorVersion, 1, 1, nullptr},
      {v2::audioMasterCanDo, 1, 1, "sizeWindow"},
      {v2::audioMasterCanDo, 1, 1, "supplyIdle"},
      {v2::audioMasterCanDo, 0, 0, "SizeWindow"},
      {v2::audioMasterCanDo, 0, 0, "sendVstEvents"},
      {v2::audioMasterCanDo, 0, 0, nullptr},
      {v2::audioMasterGetLanguage, 1, 1, nullptr},
      {v2::audioMasterGetDirectory, 0, 0, nullptr},
      {v2::audioMasterUpdateDisplay, 1, 1, nullptr},
      {v2::audioMasterAutomate, 0, 0, nullptr},
      {v2::audioMasterBeginEdit, 0, 0, nullptr},
      {v2::audioMasterEndEdit, 0, 0, nullptr},
      {45, 0, 0, nullptr},
      {99, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    std::strcpy(text, r.ptr_text ? r.ptr_text : "");
    // Rows without a text pass a null pointer, which the capability query has to answer with 0.
    void* ptr = r.ptr_text ? text : nullptr;
    EXPECT_EQ(vst2_host_callback(&f.e, r.opcode, 0, 0, ptr, 0.0f), r.with_context) << r.opcode;
    EXPECT_EQ(vst2_host_callback(&bare, r.opcode, 0, 0, ptr, 0.0f), r.without) << r.opcode;
    EXPECT_EQ(vst2_host_callback(nullptr, r.opcode, 0, 0, ptr, 0.0f), r.without) << r.opcode;
  }

  set_vst2_host_identity(std::string(70, 'C'), "Product Name");
  // Filled with letters so that a missing terminator would show up in the comparison.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(vst2_host_callback(nullptr, v2::audioMasterGetVendorString, 0, 0, text, 0), 1);
  EXPECT_EQ(std::string(text), std::string(63, 'C'));
  EXPECT_EQ(vst2_host_callback(&f.e, v2::audioMasterGetProductString, 0, 0, text, 0), 1);
  EXPECT_EQ(std::string(text), "Product Name");
  // A null buffer is tolerated and the answer is still 1.
  EXPECT_EQ(vst2_host_callback(&f.e, v2::audioMasterGetProductString, 0, 0, nullptr, 0), 1);
  set_vst2_host_identity("VESKO DUO", "VESKO DUO");
}

// ---------------------------------------------------------------------------------------------
// Editor view

namespace {

// Pumps the calling thread's messages until the predicate holds: on the in-memory window layer
// the clock is moved one timer interval per round, under Win32 real time passes.
template <class Pred>
bool pump_until(Pred done) {
  // The bound turns a condition that never comes true into a failed check and not a hang; with 5
  // ms sleeps that is roughly ten seconds.
  for (int round = 0; round < 2000; ++round) {
    if (done()) return true;
#ifndef _WIN32
    window::sim::advance_clock(std::chrono::milliseconds(vst2_idle_interval_ms));
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
#endif
    window::dispatch_pending();
  }
  // The last round dispatches after its check, so the condition is looked at once more.
  return done();
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The clock is put under the test's control before any view can start a timer on it.
    window::sim::use_manual_clock(true);
#endif
    auto w = window::create_window();
    ASSERT_TRUE(w) << w.error();
    parent = *w;
  }
  // Runs after the test body's locals are gone, so views held there have been released before
  // their parent window is destroyed.
  void TearDown() override {
    window::destroy_window(parent);
#ifndef _WIN32
    window::sim::use_manual_clock(false);
#endif
  }
  window::Handle parent = nullptr;
  const std::string type{vst2_editor_platform_type};
#ifdef _WIN32
  const char* other_type = "X11EmbedWindowID";
#else
  const char* other_type = "HWND";
#endif
};

}  // namespace

TEST_F(ViewTest, CreateViewNeedsTheEditorFlagAndName) {
  Fake plain;
  Made a = make(plain);
  EXPECT_EQ(a.controller->createView("editor"), nullptr);
  Fake f;
  f.e.flags |= v2::flag_has_editor;
  Made m = make(f);
  EXPECT_EQ(m.controller->createView("other"), nullptr);
  // A null name is accepted as a request for the editor, while another name is refused.
  IPlugView* v = m.controller->createView(nullptr);
  ASSERT_NE(v, nullptr);
  // The effect takes its platform's own kind of window and no other: an HWND on Windows, an X11
  // window id on Linux.
  struct TypeRow {
    const char* type;
    bool on_windows;
    bool on_linux;
  } types[] = {{"HWND", true, false},  {"X11EmbedWindowID", false, true}, {"HWN", false, false},
               {"hwnd", false, false}, {"NSView", false, false},          {"", false, false}};
  for (const TypeRow& t : types) {
#ifdef _WIN32
    const bool ok = t.on_windows;
#else
    const bool ok = t.on_linux;
#endif
    EXPECT_EQ(v->isPlatformTypeSupported(t.type), ok ? kResultOk : kResultFalse) << t.type;
  }
  EXPECT_EQ(v->isPlatformTypeSupported(nullptr), kResultFalse);
  EXPECT_EQ(v->canResize(), kResultFalse);
  void* obj = nullptr;
  EXPECT_EQ(v->queryInterface(IPlugViewContentScaleSupport_iid.data(), &obj), kNoInterface);
  // The caller held the one reference, so nothing else keeps the view alive.
  EXPECT_EQ(v->release(), 0u);
}

TEST_F(ViewTest, SizeTable) {
  // The effect's rectangle lists top, left, bottom and right, so {10, 20, 210, 320} is 320 - 20 =
  // 300 wide and 210 - 10 = 200 high. A missing rectangle, or one with a zero or negative side,
  // gives the default of 480 by 320. In the last row 32767 + 32768 = 65535, which is -1 as a
  // signed 16-bit number.
  struct Row {
    bool give;
    v2::ERect rect;
    ViewRect expected;
  } rows[] = {
      {false, {}, {0, 0, 480, 320}},
      {true, {10, 20, 210, 320}, {0, 0, 300, 200}},
      {true, {0, 0, 0, 100}, {0, 0, 480, 320}},
      {true, {50, 0, 10, 100}, {0, 0, 480, 320}},
      {true, {0, -32768, 10, 32767}, {0, 0, 480, 320}},  // the width wraps to -1 in 16 bits
  };
  for (const Row& r : rows) {
    Fake f;
    f.e.flags |= v2::flag_has_editor;
    f.give_rect = r.give;
    f.rect = r.rect;
    Made m = make(f);
    auto v = ComPtr<IPlugView>::adopt(m.controller->createView("editor"));
    // Filled with other numbers first, so a result that was never written cannot pass.
    ViewRect got{1, 2, 3, 4};
    ASSERT_EQ(v->getSize(&got), kResultOk);
    EXPECT_EQ(got.right, r.expected.right);
    EXPECT_EQ(got.bottom, r.expected.bottom);
    EXPECT_EQ(got.left, 0);
    EXPECT_EQ(v->getSize(nullptr), kInvalidArgument);
  }
}

TEST_F(ViewTest, AttachIdleResizeAndRemove) {
  Fake f;
  f.e.flags |= v2::flag_has_editor;
  Made m = make(f);
  auto v = ComPtr<IPlugView>::adopt(m.controller->createView("editor"));
  ASSERT_TRUE(v);
  // A null parent is a bad argument, while a window of the wrong kind is a plain refusal.
  EXPECT_EQ(v->attached(nullptr, type.c_str()), kInvalidArgument);
  f.ops.clear();
  // A parent of another kind never reaches the effect.
  EXPECT_EQ(v->attached(parent, other_type), kResultFalse);
  EXPECT_EQ(v->attached(parent, nullptr), kResultFalse);
  EXPECT_TRUE(f.ops.empty());
  EXPECT_EQ(vst2_open_editor_count(), 0u);
  ASSERT_EQ(v->attached(parent, type.c_str()), kResultOk);
  EXPECT_EQ(f.ops, std::vector<std::int32_t>{v2::effEditOpen});
  // The count covers open editors across the process, so it is checked again after removal to show
  // that this one was taken out.
  EXPECT_EQ(vst2_open_editor_count(), 1u);

#ifndef _WIN32
  // The timer runs every 30 ms on this thread's pump.
  window::sim::advance_clock(std::chrono::milliseconds(29));
  window::dispatch_pending();
  // One millisecond short of the interval, nothing may run; the next step completes it.
  EXPECT_EQ(f.count(v2::effEditIdle), 0);
  window::sim::advance_clock(std::chrono::milliseconds(1));
  window::dispatch_pending();
  EXPECT_EQ(f.count(v2::effEditIdle), 1);
  // A late pump gets one idle, not a backlog.
  window::sim::advance_clock(std::chrono::milliseconds(300));
  window::dispatch_pending();
  EXPECT_EQ(f.count(v2::effEditIdle), 2);
#endif
  EXPECT_TRUE(pump_until([&] { return f.count(v2::effEditIdle) >= 3; }));

  // Size requests go to the frame with the current view.
  EXPECT_EQ(f.host(&f.e, v2::audioMasterSizeWindow, 320, 240, nullptr, 0), 0) << "no frame yet";
  auto frame = ComPtr<FrameRecorder>::adopt(FrameRecorder::make());
  ASSERT_EQ(v->setFrame(frame.get()), kResultOk);
  // The answer is 1 although the recorder returns `kResultFalse`: it tells the effect that a frame
  // was asked, not what the frame decided.
  EXPECT_EQ(f.host(&f.e, v2::audioMasterSizeWindow, 320, 240, nullptr, 0), 1);
  EXPECT_EQ(frame->calls, 1);
  EXPECT_EQ(frame->seen_view, v.get());
  EXPECT_EQ(frame->rect.right, 320);
  EXPECT_EQ(frame->rect.bottom, 240);

  f.ops.clear();
  ASSERT_EQ(v->removed(), kResultOk);
  EXPECT_EQ(f.ops, std::vector<std::int32_t>{v2::effEditClose});
  EXPECT_EQ(vst2_open_editor_count(), 0u);
  // Killing a timer that does not exist reports false, so `removed` must already have stopped it.
  EXPECT_FALSE(window::kill_timer(parent, vst2_idle_timer_id)) << "the timer is gone";
  EXPECT_EQ(v->removed(), kResultOk);
  EXPECT_EQ(f.ops.size(), 1u) << "removing twice closes once";
  ASSERT_EQ(v->setFrame(nullptr), kResultOk);
  EXPECT_EQ(frame->addRef(), 2u) << "the frame was let go";
  frame->release();
}

TEST_F(ViewTest, LastReleaseRemovesAndClearsTheCurrentView) {
  Fake f;
  f.e.flags |= v2::flag_has_editor;
  Made m = make(f);
  // A raw pointer, so that the result of the last release can be checked directly.
  IPlugView* v = m.controller->createView("editor");
  ASSERT_EQ(v->attached(parent, type.c_str()), kResultOk);
  auto frame = ComPtr<FrameRecorder>::adopt(FrameRecorder::make());
  v->setFrame(frame.get());
  // Its first idles, which a close that comes before them waits for.
  ASSERT_TRUE(pump_until([&] { return f.count(v2::effEditIdle) >= vst2_idles_before_close; }));
  f.ops.clear();
  // The view is still attached and still has a frame, so the last release has to do the work of
  // `removed` itself, closing the editor and leaving the count of open ones.
  EXPECT_EQ(v->release(), 0u);
  EXPECT_EQ(f.ops, std::vector<std::int32_t>{v2::effEditClose});
  EXPECT_EQ(vst2_open_editor_count(), 0u);
  // The effect outlives its view and may still ask for a size. The host context must have
  // forgotten the view by then, or this call would use a destroyed object.
  EXPECT_EQ(f.host(&f.e, v2::audioMasterSizeWindow, 320, 240, nullptr, 0), 0) << "no view now";
  EXPECT_EQ(frame->calls, 0);
}

TEST_F(ViewTest, ViewKeepsItsPluginAliveAndTerminateClosesTheEditorFirst) {
  Fake f;
  f.e.flags |= v2::flag_has_editor;
  Made m = make(f);
  auto v = ComPtr<IPlugView>::adopt(m.controller->createView("editor"));
  ASSERT_EQ(v->attached(parent, type.c_str()), kResultOk);
  ASSERT_TRUE(pump_until([&] { return f.count(v2::effEditIdle) >= vst2_idles_before_close; }));

  // The host lets go of every plug-in interface first: the view still holds the plug-in.
  f.ops.clear();
  m.component.reset();
  m.processor.reset();
  // Kept aside so that the test can terminate the plug-in later, after the other interfaces are
  // gone.
  ComPtr<IEditController> controller = std::move(m.controller);
  EXPECT_TRUE(f.ops.empty()) << "the effect was closed under a live view";

  // Terminating with the editor still open closes the editor before the effect.
  controller->terminate();
  // The editor has to go first, since an effect that is closed can no longer take an editor
  // request.
  EXPECT_EQ(f.ops, (std::vector<std::int32_t>{v2::effEditClose, v2::effClose}));
  EXPECT_EQ(vst2_open_editor_count(), 0u);
  // Runs whatever the idle timer may have left queued. The unchanged count of `ops` further down
  // shows that no idle reached the closed effect.
  window::dispatch_pending();
  ViewRect r{};
  EXPECT_EQ(v->getSize(&r), kResultOk);
  // With the effect gone its rectangle cannot be asked for, so the default width is returned.
  EXPECT_EQ(r.right, 480);
  EXPECT_EQ(v->attached(parent, type.c_str()), kResultFalse);
  EXPECT_EQ(v->removed(), kResultOk);
  controller.reset();
  EXPECT_EQ(f.ops.size(), 2u);
  v.reset();
  // The view was the last holder of the plug-in. Letting go of it destroys both without sending
  // the closed effect anything more.
  EXPECT_EQ(f.ops.size(), 2u);
}
