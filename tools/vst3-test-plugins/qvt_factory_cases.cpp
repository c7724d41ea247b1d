// Factories with unusual class records, for the class-list rules:
//   QVT_CASE_CLASSES  IPluginFactory2; padded texts, a blank vendor, a class only the old call
//                     describes, one no call describes, a 64-byte name, a controller class
//   QVT_CASE_LEGACY   IPluginFactory only
//   QVT_CASE_EMPTY    getFactoryInfo fails and countClasses is negative
#include <atomic>
#include <cstring>

#include "quorvel/rack/vst3.hpp"
#include "qvt_record.hpp"
#include "qvt_sdk.hpp"

using namespace quorvel::rack::vst3;

namespace {

// Fills the whole field: "Old One" in a 64-byte field gives 7 characters and 57 zeros. A text of
// `cap` bytes or more is cut at `cap` and gets no terminator, so `cap` must be the field's real
// size.
void put(char* dst, std::size_t cap, const char* src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src, std::min(cap, std::strlen(src)));
}

// Both class calls copy this id and then replace its last byte with the class index, so reported
// ids differ only there and the 0x0A never shows.
const std::uint8_t cid0[16] = {0x01, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A};

class Factory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const char* iid, void** obj) override {
    bool two = IPluginFactory2_iid.matches(iid);
#ifdef QVT_CASE_LEGACY
    // The object still implements getClassInfo2; refusing the interface here is what limits a host
    // to the old calls.
    if (two) return kNoInterface;
#endif
    if (FUnknown_iid.matches(iid) || IPluginFactory_iid.matches(iid) || two) {
      ++count_;
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    return kNoInterface;
  }
  std::uint32_t addRef() override {
    return ++count_;
  }
  // The count never frees anything, because the one factory is a static object.
  std::uint32_t release() override {
    return --count_;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
#ifdef QVT_CASE_EMPTY
    (void)info;
    return kResultFalse;
#else
    put(info->vendor, 64, "  Case Vendor  ");
    return kResultOk;
#endif
  }
  std::int32_t countClasses() override {
#if defined(QVT_CASE_EMPTY)
    // A negative count: a signed loop from 0 runs no times, but converted to unsigned 32 bits it
    // would be 4294967294.
    return -2;
#elif defined(QVT_CASE_LEGACY)
    return 1;
#else
    // Indices 0 and 3 are answered by getClassInfo2, 1 only by getClassInfo, and 2 by neither.
    return 4;
#endif
  }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    // The id and cardinality are written before the index is judged, so a failed call leaves a
    // partly filled record; only the result tells whether it counts.
    std::memcpy(info->cid, cid0, 16);
    info->cid[15] = static_cast<std::uint8_t>(index);
    info->cardinality = 0x7FFFFFFF;
#ifdef QVT_CASE_LEGACY
    put(info->category, 32, "Audio Module Class");
    put(info->name, 64, "Old One");
    return index == 0 ? kResultOk : kInvalidArgument;
#else
    if (index == 1) {
      put(info->category, 32, "Audio Module Class");
      put(info->name, 64, "Legacy Only");
      return kResultOk;
    }
    return kResultFalse;
#endif
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    std::memcpy(info->cid, cid0, 16);
    info->cid[15] = static_cast<std::uint8_t>(index);
    info->cardinality = 0x7FFFFFFF;
    if (index == 0) {
      put(info->category, 32, "Audio Module Class");
      put(info->name, 64, " \t Spaced Name  ");
      put(info->subCategories, 128, "Fx|EQ");
      // Blank but not empty: a test for an empty vendor succeeds only after trimming.
      put(info->vendor, 64, "   ");
      put(info->version, 64, "2.1");
      put(info->sdkVersion, 64, "VST 3.7.9");
      return kResultOk;
    }
    if (index == 3) {
      put(info->category, 32, "Component Controller Class");
      std::memset(info->name, 'N', 64);  // no terminator in the field
      put(info->vendor, 64, "Own Vendor");
      return kResultOk;
    }
    return kResultFalse;
  }
  // The classes can be listed but never created.
  tresult createInstance(FIDString, FIDString, void** obj) override {
    *obj = nullptr;
    return kResultFalse;
  }

 private:
  std::atomic<std::uint32_t> count_{0};
};

Factory factory;

IPluginFactory* factory_interface() {
  // Converts to the base interface while the type is still known; GetPluginFactory returns void*,
  // which would allow no such adjustment later.
  return &factory;
}

}  // namespace

QVT_EXPORT void* GetPluginFactory() {
  // The caller receives a reference of its own and is expected to release it.
  factory.addRef();
  return factory_interface();
}
