#include "quorvel/studio/records/session_status.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::studio {

namespace json = base::json;

float peak_to_db(float linear) {
  if (!(linear > 1e-6f)) return meter_floor_db;
  return 20.0f * std::log10(linear);
}

void update_channel_db(std::map<std::string, float>& channel_db, const std::string& channel,
                       float left_peak, float right_peak) {
  const float level = peak_to_db(std::max(left_peak, right_peak));
  auto [it, added] = channel_db.try_emplace(channel, meter_floor_db);
  it->second = std::max({level, it->second - 3.0f, meter_floor_db});
}

namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t replacement = 0xFFFD;

}  // namespace

std::string path_display_text(const std::filesystem::path& path) {
  std::string out;
#ifdef _WIN32
  const std::wstring& w = path.native();
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      std::uint32_t low = static_cast<std::uint16_t>(w[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_code_point(out, cp >= 0xD800 && cp <= 0xDFFF ? replacement : cp);
  }
#else
  const std::string& s = path.native();
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    auto at = [&](std::size_t k) {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && at(1) < 0xA0) &&
               !(c == 0xED && at(1) >= 0xA0)) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) &&
               !(c == 0xF0 && at(1) < 0x90) && !(c == 0xF4 && at(1) >= 0x90)) {
      len = 4;
    }
    if (len == 0) {
      append_code_point(out, replacement);
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
#endif
  return out;
}

bool slot_adds(const RackSlot& slot) {
  if (!slot.quick) return false;
  std::string title = slot.quick->title;
  for (char& c : title) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return title.find("mix") != std::string::npos || title.find("wet") != std::string::npos;
}

const json::Record& SlotStatus::json_record() {
  static const json::Record r =
      json::record<SlotStatus>("SlotStatus",
                               {
                                   json::field<&SlotStatus::name>("name"),
                                   json::field<&SlotStatus::vendor>("vendor"),
                                   json::field<&SlotStatus::file>("file"),
                                   json::field<&SlotStatus::loaded>("loaded"),
                                   json::field<&SlotStatus::load_error>("load_error"),
                                   json::field<&SlotStatus::latency_samples>("latency_samples"),
                                   json::field<&SlotStatus::bypass>("bypass"),
                                   json::field<&SlotStatus::avg_us>("avg_us"),
                                   json::field<&SlotStatus::max_us>("max_us"),
                                   json::field<&SlotStatus::errors>("errors"),
                                   json::field<&SlotStatus::editor_open>("editor_open"),
                                   json::field<&SlotStatus::last_edit>("last_edit"),
                                   json::field<&SlotStatus::listen_in_db>("listen_in_db"),
                                   json::field<&SlotStatus::listen_out_db>("listen_out_db"),
                                   json::field<&SlotStatus::quick>("quick"),
                                   json::field<&SlotStatus::adds>("adds"),
                               },
                               json::nonfinite_as_null);
  return r;
}

const json::Record& MixStatus::json_record() {
  static const json::Record r =
      json::record<MixStatus>("MixStatus",
                              {
                                  json::field<&MixStatus::ch>("ch"),
                                  json::field<&MixStatus::output>("output"),
                                  json::field<&MixStatus::to_mic>("to_mic"),
                                  json::field<&MixStatus::active>("active"),
                                  json::field<&MixStatus::note>("note"),
                                  json::field<&MixStatus::peak_db>("peak_db"),
                                  json::field<&MixStatus::in_place>("in_place"),
                                  json::field<&MixStatus::gain_db>("gain_db"),
                                  json::field<&MixStatus::slots>("slots"),
                              },
                              json::nonfinite_as_null);
  return r;
}

const json::Record& SessionStatus::json_record() {
  static const json::Record r = json::record<SessionStatus>(
      "SessionStatus",
      {
          json::field<&SessionStatus::running>("running"),
          json::field<&SessionStatus::asio>("asio"),
          json::field<&SessionStatus::input>("input"),
          json::field<&SessionStatus::output>("output"),
          json::field<&SessionStatus::gain_db>("gain_db"),
          json::field<&SessionStatus::input_gain_db>("input_gain_db"),
          json::field<&SessionStatus::muted>("muted"),
          json::field<&SessionStatus::ai_focus>("ai_focus"),
          json::field<&SessionStatus::ai_focus_amount>("ai_focus_amount"),
          json::field<&SessionStatus::ai_focus_note>("ai_focus_note"),
          json::field<&SessionStatus::monitor>("monitor"),
          json::field<&SessionStatus::monitor_db>("monitor_db"),
          json::field<&SessionStatus::monitor_active>("monitor_active"),
          json::field<&SessionStatus::monitor_note>("monitor_note"),
          json::field<&SessionStatus::slots>("slots"),
          json::field<&SessionStatus::in_peak_db>("in_peak_db"),
          json::field<&SessionStatus::out_peak_db>("out_peak_db"),
          json::field<&SessionStatus::cpu_percent>("cpu_percent"),
          json::field<&SessionStatus::ring_ms>("ring_ms"),
          json::field<&SessionStatus::plugin_latency_ms>("plugin_latency_ms"),
          json::field<&SessionStatus::glitches>("glitches"),
          json::field<&SessionStatus::seconds>("seconds"),
          json::field<&SessionStatus::error>("error"),
          json::field<&SessionStatus::mixes>("mixes"),
          json::field<&SessionStatus::channel_db>("channel_db"),
      },
      json::nonfinite_as_null);
  return r;
}

std::string SessionStatus::to_json() const {
  // Every text is already Unicode and no field is a path, so writing cannot fail.
  return json::to_compact(*this).value_or(std::string{});
}

}  // namespace quorvel::studio
