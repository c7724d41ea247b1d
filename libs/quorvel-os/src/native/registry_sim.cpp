// The simulated registry: an in-memory tree of HKEY_LOCAL_MACHINE keys with typed values. Key names
// compare without regard to ASCII case, as the Windows registry does; enumeration follows the order
// in which keys were created.
#include <algorithm>
#include <map>
#include <mutex>

#include "quorvel/base/text.hpp"
#include "quorvel/os/registry.hpp"
#include "quorvel/os/registry_sim.hpp"

namespace quorvel::os {

namespace {

// One key of the tree. Children sit behind unique_ptr so that their addresses stay the same when
// the vector grows, since open handles keep raw SimKey pointers.
struct SimKey {
  std::u16string name;
  std::vector<std::unique_ptr<SimKey>> children;
  struct Value {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::pair<std::u16string, Value>> values;
  // Makes opening this key return null. Deleted keys carry it too; enumeration does not look at
  // it.
  bool unreadable = false;
};

// Guards the whole tree. child and find_path do not lock, so their callers must already hold it,
// and it is not recursive: a function holding it must not call another that locks.
std::mutex tree_mutex;
SimKey& tree_root() {
  static SimKey root;
  return root;
}

// Looks up one direct child by name; with create, a missing one is appended, which keeps
// enumeration in creation order.
SimKey* child(SimKey& key, std::u16string_view name, bool create) {
  for (auto& c : key.children) {
    if (base::equal_ascii_nocase(c->name, name)) return c.get();
  }
  if (!create) return nullptr;
  key.children.push_back(std::make_unique<SimKey>());
  key.children.back()->name = std::u16string(name);
  return key.children.back().get();
}

// Walks the path one backslash-separated name at a time: SOFTWARE\ASIO\x visits SOFTWARE, then
// ASIO, then x. An empty path gives the root. Without create, the first missing name ends the walk
// with null; with create, the result is never null and each key passed becomes readable.
SimKey* find_path(std::u16string_view path, bool create) {
  SimKey* key = &tree_root();
  while (!path.empty() && key != nullptr) {
    const auto cut = path.find(u'\\');
    key = child(*key, path.substr(0, cut), create);
    if (create) key->unreadable = false;  // writing to a deleted key brings it back
    path = cut == std::u16string_view::npos ? std::u16string_view{} : path.substr(cut + 1);
  }
  return key;
}

class SimRegistryKey final : public RegistryKey {
 public:
  explicit SimRegistryKey(SimKey* key) : key_(key) {}
  std::int32_t enum_subkey(std::uint32_t index, std::u16string& name) override {
    std::lock_guard lock(tree_mutex);
    if (index >= key_->children.size()) return reg_no_more_items;
    name = key_->children[index]->name;
    return reg_success;
  }
  std::unique_ptr<RegistryKey> open_subkey(std::u16string_view name) override {
    std::lock_guard lock(tree_mutex);
    // The name is matched as one child name; only find_path splits at backslashes.
    SimKey* sub = child(*key_, name, false);
    if (sub == nullptr || sub->unreadable) return nullptr;
    return std::make_unique<SimRegistryKey>(sub);
  }
  std::int32_t query_value(std::u16string_view name, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override {
    std::lock_guard lock(tree_mutex);
    for (const auto& [n, v] : key_->values) {
      if (base::equal_ascii_nocase(n, name)) {
        type = v.type;
        data = v.data;
        return reg_success;
      }
    }
    // The type and data arguments are left untouched when the value is missing.
    return reg_file_not_found;
  }

 private:
  SimKey* key_;  // keys are never freed while handles may exist (clear() only empties them)
};

}  // namespace

std::unique_ptr<RegistryKey> open_local_machine(std::u16string_view path) {
  std::lock_guard lock(tree_mutex);
  SimKey* key = find_path(path, false);
  // Only the final key's flag counts; an unreadable parent does not block the path.
  if (key == nullptr || key->unreadable) return nullptr;
  return std::make_unique<SimRegistryKey>(key);
}

namespace sim {

void registry_set_value(std::u16string_view key_path, std::u16string_view name, std::uint32_t type,
                        std::vector<std::uint8_t> data) {
  std::lock_guard lock(tree_mutex);
  SimKey* key = find_path(key_path, true);
  for (auto& [n, v] : key->values) {
    if (base::equal_ascii_nocase(n, name)) {
      // Setting an existing name, in whatever case, replaces type and data but keeps the first
      // spelling and position.
      v = {type, std::move(data)};
      return;
    }
  }
  key->values.emplace_back(std::u16string(name), SimKey::Value{type, std::move(data)});
}

// Stores each unit low byte first, the order read_string_value expects: u'A' (0x0041) becomes
// 0x41, 0x00. It takes no lock itself because registry_set_value does.
void registry_set_string(std::u16string_view key_path, std::u16string_view name,
                         std::u16string_view text, std::uint32_t type) {
  std::vector<std::uint8_t> data;
  for (char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // Two zero bytes make one UTF-16 terminator.
  data.push_back(0);
  data.push_back(0);
  registry_set_value(key_path, name, type, std::move(data));
}

void registry_create_key(std::u16string_view key_path) {
  std::lock_guard lock(tree_mutex);
  find_path(key_path, true);
}

void registry_set_unreadable(std::u16string_view key_path, bool unreadable) {
  std::lock_guard lock(tree_mutex);
  // The flag must be set after the walk, because a creating walk clears it.
  find_path(key_path, true)->unreadable = unreadable;
}

// Does nothing for a missing key. Otherwise the key's own node stays in its parent and reads as
// gone until something is written to it again.
void registry_delete_key(std::u16string_view key_path) {
  std::lock_guard lock(tree_mutex);
  SimKey* key = find_path(key_path, false);
  if (key == nullptr) return;
  // Emptied rather than freed, so that open handles stay valid.
  key->children.clear();
  key->values.clear();
  key->unreadable = true;
}

void registry_clear() {
  std::lock_guard lock(tree_mutex);
  for (auto& c : tree_root().children) {
    c->children.clear();
    c->values.clear();
    // As in registry_delete_key, the emptied top-level keys cannot be opened until a write revives
    // them.
    c->unreadable = true;
  }
}

}  // namespace sim

}  // namespace quorvel::os
