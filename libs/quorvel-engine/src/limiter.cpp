#include "quorvel/engine/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvel/base/atomic_max.hpp"

namespace quorvel::engine {

namespace {

// threshold / peak, lowered by the last rounding step if needed so that peak * gain never lands
// above the threshold.
float ceiling_gain(float threshold, float peak) {
  float wanted = threshold / peak;
  while (wanted > 0.0f && wanted * peak > threshold) wanted = std::nextafter(wanted, 0.0f);
  return wanted;
}

}  // namespace

float Limiter::release_coefficient(std::uint32_t rate) {
  return 1.0f - std::exp(-1.0f / (0.15f * static_cast<float>(rate)));
}

void Limiter::process(float* samples, std::size_t len, std::size_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  float g = gain_;
  for (std::size_t start = 0; start < len; start += c) {
    float* chunk = samples + start;
    const std::size_t n = std::min(c, len - start);
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float a = std::fabs(chunk[i]);
      // NaN never compares greater; an infinity would drop the gain to 0 and turn the frame
      // into NaN (infinity times 0), so it is left to the output guard.
      if (a > peak && base::meters_as_level(a)) peak = a;
    }
    const float wanted = g * peak > threshold_ ? ceiling_gain(threshold_, peak) : 1.0f;
    if (g > wanted) {
      g = wanted;
    } else {
      g += (std::min(wanted, 1.0f) - g) * release_;
      // The recovery step must not lift this very frame over the ceiling.
      if (g * peak > threshold_) g = ceiling_gain(threshold_, peak);
    }
    if (g < 1.0f) {
      for (std::size_t i = 0; i < n; ++i) chunk[i] *= g;
    }
  }
  gain_ = g;
}

bool silence_non_finite(float* samples, std::size_t len) {
  bool found = false;
  for (std::size_t i = 0; i < len; ++i) {
    if (!std::isfinite(samples[i])) {
      samples[i] = 0.0f;
      found = true;
    }
  }
  return found;
}

}  // namespace quorvel::engine
