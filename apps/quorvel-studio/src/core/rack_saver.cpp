#include "quorvel/studio/core/rack_saver.hpp"

#include "quorvel/base/log.hpp"
#include "quorvel/studio/core/atomic_file.hpp"
#include "quorvel/studio/core/data_folder.hpp"

namespace quorvel::studio {

void save_rack(const StudioRack& rack) {
  if (auto saved = write_json_atomic(rack_json_path(), rack); !saved) {
    base::log::warn("quorvel_studio::rack", "rack not saved: {}", saved.error().text());
  }
}

}  // namespace quorvel::studio
