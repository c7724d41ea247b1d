#pragma once
// The test handle of our plug-ins' editor view: an extra interface the view answers, through which
// a test makes the view ask its frame for a new size (as a plug-in's own editor code would).
//   interface: FUnknown's three methods, then tresult requestResize(int32 width, int32 height)
#include "quorvel/rack/vst3.hpp"

namespace qvt_probe {

inline constexpr quorvel::rack::vst3::Uid view_probe_iid = {
    {'Q', 'V', 'T', 'V', 'I', 'E', 'W', 'P', 'R', 'O', 'B', 'E', 0, 0, 0, 1}};

}  // namespace qvt_probe
