#pragma once
// Saving the stored rack to studio\rack.json in the data folder.
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// Writes `rack` through write_json_atomic. A failure is logged as the warning "rack not saved: {}"
// under quorvel_studio::rack and not reported: the rack in memory stays as it is and the next save
// writes it whole again. Called from the session thread only, so saves never overlap.
void save_rack(const StudioRack& rack);

}  // namespace quorvel::studio
