// The whole mic → voice-output latency of a built graph on the simulated devices (see
// tests/latency_probe.hpp), as a table: the measured figure ("measured_ms"), the one the status
// gives the page ("status_ms" = ring_ms + plugin_latency_ms, as a status tick writes them), their
// difference ("status_minus_measured_ms") and the voice output's period ("period_ms"), within
// which the two must agree. The figures are exact and the same on every run; the benchmark's time
// is only how long one measurement takes.
#ifndef _WIN32
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "tests/latency_probe.hpp"

namespace {

void BM_MicToVoiceOutputLatency(benchmark::State& state, latency_probe::Case c) {
  std::optional<latency_probe::Measured> m;
  std::string error;
  for (auto _ : state) m = latency_probe::measure(c, error);
  if (!m) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["measured_ms"] = m->measured_ms;
  state.counters["status_ms"] = m->status_ms;
  state.counters["status_minus_measured_ms"] = m->status_ms - m->measured_ms;
  state.counters["period_ms"] = m->period_ms;
}

BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_focus_off, latency_probe::Case{})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_focus_on,
                  latency_probe::Case{.focus_on = true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_plugin_128_samples,
                  latency_probe::Case{.plugin_128 = true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, asio_focus_off, latency_probe::Case{.asio = true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, asio_focus_on,
                  latency_probe::Case{.asio = true, .focus_on = true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
#endif
