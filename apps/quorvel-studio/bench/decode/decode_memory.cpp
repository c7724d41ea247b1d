// Peak memory and time of decoding pad sounds: a 10-minute 96 kHz 5.1 file and a 2-minute 48 kHz
// stereo file, both made here as 16-bit WAV files in a private folder. The heap is counted by the
// program's own operator new and delete, so "peak" is the most heap the decoder held at once
// beyond what was held before it began; it is printed as a ratio to the finished pad's bytes.
//
// The 10-minute file holds a tone for its first 121 s and silence after (the silence is left
// sparse on disk): the decoder reads no further than 120 s of any file.
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "quorvel/studio/sampler/decode.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV file of `seconds`, a tone per channel for the first `toned` seconds.
void write_wav(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t rate,
               std::uint32_t seconds, std::uint32_t toned) {
  const std::uint64_t frames = std::uint64_t{rate} * seconds;
  const std::uint64_t data = frames * channels * 2;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  put(out, static_cast<std::uint32_t>(36 + data), 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * channels * 2u, 4);
  put(out, channels * 2u, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, static_cast<std::uint32_t>(data), 4);
  std::vector<std::int16_t> block(static_cast<std::size_t>(rate) * channels);
  for (std::uint32_t s = 0; s < std::min(toned, seconds); ++s) {
    for (std::uint32_t f = 0; f < rate; ++f) {
      const double t = (static_cast<double>(s) * rate + f) / rate;
      for (std::uint16_t c = 0; c < channels; ++c) {
        block[std::size_t{f} * channels + c] =
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * (220.0 * (c + 1)) * t));
      }
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 2));
  }
  out.close();
  std::filesystem::resize_file(path, 44 + data);  // the silent rest, sparse
}

// The processor time of this process so far, in milliseconds.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

void measure(const char* what, const std::filesystem::path& path) {
  const std::size_t before = live.load();
  peak.store(before);
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  const quorvel::studio::PadSlot slot = quorvel::studio::decode_sound_file(path);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpu_ms();
  const auto* loaded = slot.loaded();
  if (loaded == nullptr) {
    std::printf("%s: %s\n", what, slot.failed() ? slot.failed()->error.c_str() : "no sound");
    return;
  }
  const double pad = static_cast<double>(loaded->sample->size() * sizeof(float));
  const double held = static_cast<double>(peak.load() - before);
  std::printf(
      "%-28s pad %6.1f MB  peak %6.1f MB  peak/pad %5.2f  decode %7.1f ms (processor %7.1f ms)  "
      "cut %s\n",
      what, pad / 1e6, held / 1e6, held / pad,
      std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0,
      loaded->cut ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  // A private folder (mode 0700) under the given folder, else the current one.
  const std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::current_path();
  std::string tmpl = (base / "sampler-decode-bench.XXXXXX").native();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  try {
    write_wav(dir / "ten-minutes-96k-5.1.wav", 6, 96000, 600, 121);
    write_wav(dir / "two-minutes-48k-stereo.wav", 2, 48000, 120, 120);
    (void)quorvel::studio::media_startup();
    measure("10 min, 96 kHz, 6 channels", dir / "ten-minutes-96k-5.1.wav");
    measure("2 min, 48 kHz, stereo", dir / "two-minutes-48k-stereo.wav");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
