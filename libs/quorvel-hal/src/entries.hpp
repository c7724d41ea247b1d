#pragma once
// Small edits of the state model shared by the command application and the panel readings.

#include <map>

namespace quorvel::hal::detail {

// Sets map[key] to `value`, adding the entry when missing; whether that changed the map.
template <class K, class V>
bool set_entry(std::map<K, V>& map, K key, V value) {
  auto [it, added] = map.try_emplace(key, value);
  if (added) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

}  // namespace quorvel::hal::detail
