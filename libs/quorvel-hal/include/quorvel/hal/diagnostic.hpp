#pragma once
// The diagnostic text form of the device layer's values, used in log lines:
//
//   SetVolume { channel: Mic, value: 191 }        a variant or record with named fields
//   ButtonDown(Cough)                             a variant that carries one value
//   BypassMicProcessing                           a variant without data
//   Lighting { fader_top: [(1, 2, 3), ...], ... } a record; an Rgb is its three numbers
//
// Enumeration values appear by name, numbers in decimal, booleans as true / false, arrays and
// lists in square brackets. The commands' and events' own forms are diagnostic_text() in
// commands.hpp and events.hpp; this header is the writer they share.

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/enums.hpp"
#include "quorvel/hal/lighting.hpp"

namespace quorvel::hal::diagnostic {

void put(std::string& out, bool value);
void put(std::string& out, const Rgb& rgb);
void put(std::string& out, const Lighting& lighting);
void put(std::string& out, const MicFx& fx);
void put(std::string& out, const VoiceFx& fx);

template <std::integral T>
requires(!std::same_as<T, bool>) void put(std::string& out, T value) {
  out += std::to_string(value);
}

template <base::json::NamedEnum E>
void put(std::string& out, E value) {
  out += name_of(value);
}

template <class Range>
void put_list(std::string& out, const Range& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    put(out, item);
  }
  out += ']';
}

template <class T, std::size_t N>
void put(std::string& out, const std::array<T, N>& items) {
  put_list(out, items);
}

template <class T>
void put(std::string& out, const std::vector<T>& items) {
  put_list(out, items);
}

// "Name { a: 1, b: 2 }" written field by field; a record without fields is its bare name.
class Fields {
 public:
  Fields(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  ~Fields() {
    if (!first_) out_ += " }";
  }

  template <class T>
  Fields& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "Name(value)".
template <class T>
void put_wrapped(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  put(out, value);
  out += ')';
}

// The diagnostic form of any value the writer knows.
template <class T>
std::string text_of(const T& value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace quorvel::hal::diagnostic
