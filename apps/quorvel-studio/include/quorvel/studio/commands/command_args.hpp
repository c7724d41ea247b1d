#pragma once
// The arguments of the page's commands, each list declared once: a struct per list, its members
// filled by `read_args` from the keys `fields()` names, in that reading order. Commands that
// take the same keys share one struct.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/commands/args.hpp"

namespace quorvel::studio::commands {

// A key that names an audio endpoint: its text is limited to max_device_name_bytes.
template <class A, class M>
constexpr ArgField<A, M> device_arg(std::string_view key, M A::*member) {
  return {key, member, max_device_name_bytes};
}

// A key that names a file or a folder: a NUL character in it is refused.
template <class A, class M>
constexpr ArgField<A, M> path_arg(std::string_view key, M A::*member) {
  return {key, member, 0, ArgCheck::Path};
}

// A key of decibels that a gain is made from, taken from -200 to +200 dB. The commands whose
// levels have their own range (the monitor, the listen output, the sampler) clamp instead.
template <class A, class M>
constexpr ArgField<A, M> gain_db_arg(std::string_view key, M A::*member) {
  return {key, member, 0, ArgCheck::Decibels};
}

// A key of a plug-in's name or vendor: no longer than its class record holds.
template <class A, class M>
constexpr ArgField<A, M> class_text_arg(std::string_view key, M A::*member) {
  return {key, member, 0, ArgCheck::ClassText};
}

// set_gain, set_input_gain.
struct GainArgs {
  float db = 0;
  static constexpr auto fields() { return std::tuple{gain_db_arg("db", &GainArgs::db)}; }
};

// sampler_set_volume (the sampler clamps the level to its own range).
struct DbArgs {
  float db = 0;
  static constexpr auto fields() { return std::tuple{ArgField{"db", &DbArgs::db}}; }
};

struct MutedArgs {
  bool muted = false;
  static constexpr auto fields() { return std::tuple{ArgField{"muted", &MutedArgs::muted}}; }
};

// set_ai_focus, autostart_set, lights_off_set.
struct OnArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{ArgField{"on", &OnArgs::on}}; }
};

struct AmountArgs {
  float amount = 0;
  static constexpr auto fields() { return std::tuple{ArgField{"amount", &AmountArgs::amount}}; }
};

struct SetBypassArgs {
  std::uint64_t index = 0;
  bool bypass = false;
  std::optional<std::string> mix;
  static constexpr auto fields() {
    return std::tuple{ArgField{"index", &SetBypassArgs::index},
                      ArgField{"bypass", &SetBypassArgs::bypass},
                      ArgField{"mix", &SetBypassArgs::mix}};
  }
};

// remove_plugin, filter_params: a slot of the main rack (no mix) or of a mix's rack.
struct IndexMixArgs {
  std::uint64_t index = 0;
  std::optional<std::string> mix;
  static constexpr auto fields() {
    return std::tuple{ArgField{"index", &IndexMixArgs::index}, ArgField{"mix", &IndexMixArgs::mix}};
  }
};

struct MovePluginArgs {
  std::uint64_t index = 0;
  std::int32_t delta = 0;
  static constexpr auto fields() {
    return std::tuple{ArgField{"index", &MovePluginArgs::index},
                      ArgField{"delta", &MovePluginArgs::delta}};
  }
};

struct SetMixArgs {
  std::string ch;
  std::string output;
  bool to_mic = false;
  static constexpr auto fields() {
    return std::tuple{ArgField{"ch", &SetMixArgs::ch}, device_arg("output", &SetMixArgs::output),
                      ArgField{"toMic", &SetMixArgs::to_mic}};
  }
};

struct SetMixGainArgs {
  std::string ch;
  float db = 0;
  bool muted = false;
  static constexpr auto fields() {
    return std::tuple{ArgField{"ch", &SetMixGainArgs::ch}, gain_db_arg("db", &SetMixGainArgs::db),
                      ArgField{"muted", &SetMixGainArgs::muted}};
  }
};

// set_monitor, set_mix_listen: an output device (none: off) and its level.
struct DeviceDbArgs {
  std::optional<std::string> device;
  float db = 0;
  static constexpr auto fields() {
    return std::tuple{device_arg("device", &DeviceDbArgs::device),
                      ArgField{"db", &DeviceDbArgs::db}};
  }
};

struct AsioChannelArgs {
  std::string name;
  bool output = false;
  static constexpr auto fields() {
    return std::tuple{ArgField{"name", &AsioChannelArgs::name},
                      ArgField{"output", &AsioChannelArgs::output}};
  }
};

struct LineArgs {
  std::string line;
  static constexpr auto fields() { return std::tuple{ArgField{"line", &LineArgs::line}}; }
};

// set_filters_folder, set_vst2_folder, restore_backup.
struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{path_arg("path", &PathArgs::path)}; }
};

struct StartArgs {
  std::string input;
  std::string output;
  float gain_db = 0;
  float input_gain_db = 0;
  bool muted = false;
  static constexpr auto fields() {
    return std::tuple{device_arg("input", &StartArgs::input),
                      device_arg("output", &StartArgs::output),
                      gain_db_arg("gainDb", &StartArgs::gain_db),
                      gain_db_arg("inputGainDb", &StartArgs::input_gain_db),
                      ArgField{"muted", &StartArgs::muted}};
  }
};

struct AddPluginArgs {
  std::string path;
  std::string cid;
  std::string name;
  std::string vendor;
  std::optional<std::string> mix;
  static constexpr auto fields() {
    return std::tuple{path_arg("path", &AddPluginArgs::path), ArgField{"cid", &AddPluginArgs::cid},
                      class_text_arg("name", &AddPluginArgs::name),
                      class_text_arg("vendor", &AddPluginArgs::vendor),
                      ArgField{"mix", &AddPluginArgs::mix}};
  }
};

struct OpenEditorArgs {
  std::uint64_t index = 0;
  std::optional<std::string> input;
  std::optional<std::string> mix;
  static constexpr auto fields() {
    return std::tuple{ArgField{"index", &OpenEditorArgs::index},
                      ArgField{"input", &OpenEditorArgs::input},
                      ArgField{"mix", &OpenEditorArgs::mix}};
  }
};

struct SetQuickArgs {
  std::uint64_t index = 0;
  std::uint32_t id = 0;
  double value = 0;
  std::optional<std::string> mix;
  static constexpr auto fields() {
    return std::tuple{ArgField{"index", &SetQuickArgs::index}, ArgField{"id", &SetQuickArgs::id},
                      ArgField{"value", &SetQuickArgs::value}, ArgField{"mix", &SetQuickArgs::mix}};
  }
};

struct RescanArgs {
  bool rescan = false;
  static constexpr auto fields() { return std::tuple{ArgField{"rescan", &RescanArgs::rescan}}; }
};

// device_photo, vesko_filter_apply.
struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{ArgField{"id", &IdArgs::id}}; }
};

struct BankPadArgs {
  std::uint64_t bank = 0;
  std::uint64_t pad = 0;
  static constexpr auto fields() {
    return std::tuple{ArgField{"bank", &BankPadArgs::bank}, ArgField{"pad", &BankPadArgs::pad}};
  }
};

struct BankArgs {
  std::uint64_t bank = 0;
  static constexpr auto fields() { return std::tuple{ArgField{"bank", &BankArgs::bank}}; }
};

struct AssignArgs {
  std::uint64_t bank = 0;
  std::uint64_t pad = 0;
  std::optional<std::string> path;  // none: the pad is emptied
  static constexpr auto fields() {
    return std::tuple{ArgField{"bank", &AssignArgs::bank}, ArgField{"pad", &AssignArgs::pad},
                      path_arg("path", &AssignArgs::path)};
  }
};

struct OutputNameArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{device_arg("name", &OutputNameArgs::name)}; }
};

struct CmdArgs {
  base::json::Value cmd;
  static constexpr auto fields() { return std::tuple{ArgField{"cmd", &CmdArgs::cmd}}; }
};

struct BindingsArgs {
  base::json::Value bindings;
  static constexpr auto fields() {
    return std::tuple{ArgField{"bindings", &BindingsArgs::bindings}};
  }
};

struct ExesArgs {
  std::vector<std::string> exes;
  static constexpr auto fields() { return std::tuple{path_arg("exes", &ExesArgs::exes)}; }
};

struct AppOutputArgs {
  std::vector<std::uint32_t> pids;
  std::optional<std::string> output;  // none: the system's default
  static constexpr auto fields() {
    return std::tuple{ArgField{"pids", &AppOutputArgs::pids},
                      device_arg("output", &AppOutputArgs::output)};
  }
};

struct BackupNowArgs {
  std::optional<std::string> dir;  // none: the standard backup folder
  base::json::Value ui;
  static constexpr auto fields() {
    return std::tuple{path_arg("dir", &BackupNowArgs::dir), ArgField{"ui", &BackupNowArgs::ui}};
  }
};

struct ExtraArgs {
  std::optional<std::string> extra;
  static constexpr auto fields() { return std::tuple{path_arg("extra", &ExtraArgs::extra)}; }
};

struct SealedSaveArgs {
  std::string path;
  std::string password;
  base::json::Value ui;
  static constexpr auto fields() {
    return std::tuple{path_arg("path", &SealedSaveArgs::path),
                      ArgField{"password", &SealedSaveArgs::password},
                      ArgField{"ui", &SealedSaveArgs::ui}};
  }
};

struct SealedOpenArgs {
  std::string path;
  std::string password;
  static constexpr auto fields() {
    return std::tuple{path_arg("path", &SealedOpenArgs::path),
                      ArgField{"password", &SealedOpenArgs::password}};
  }
};

struct TextArgs {
  std::string text;
  static constexpr auto fields() { return std::tuple{ArgField{"text", &TextArgs::text}}; }
};

struct CodeArgs {
  std::string code;
  static constexpr auto fields() { return std::tuple{ArgField{"code", &CodeArgs::code}}; }
};

struct PublisherSendArgs {
  std::string name;
  std::string description;
  static constexpr auto fields() {
    return std::tuple{ArgField{"name", &PublisherSendArgs::name},
                      ArgField{"description", &PublisherSendArgs::description}};
  }
};

}  // namespace quorvel::studio::commands
