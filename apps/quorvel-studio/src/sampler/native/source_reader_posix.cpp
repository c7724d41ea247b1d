// The source reader over libsndfile (WAV, FLAC, Ogg, MP3 and the other formats it reads). It has no
// format conversion of its own: it refuses the 48 kHz stereo type the way a reader that cannot
// convert does, and delivers 32-bit floats in the file's own rate and channel count.
#include <sndfile.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quorvel/base/files.hpp"
#include "quorvel/studio/sampler/source_reader.hpp"

namespace quorvel::studio {
namespace {

// The result codes a Windows source reader gives for the same situations.
constexpr std::int32_t unsupported_bytestream = static_cast<std::int32_t>(0xC00D36C4u);
constexpr std::int32_t invalid_media_type = static_cast<std::int32_t>(0xC00D36B4u);
constexpr std::int32_t read_failed = static_cast<std::int32_t>(0x80004005u);

constexpr sf_count_t frames_per_read = 4096;

class SndfileReader final : public SourceReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info, base::os::RegularFile source)
      : file_(file), info_(info), source_(std::move(source)) {}
  ~SndfileReader() override { sf_close(file_); }
  SndfileReader(const SndfileReader&) = delete;
  SndfileReader& operator=(const SndfileReader&) = delete;

  MediaResult<void> deselect_all_streams() override { return {}; }
  MediaResult<void> select_first_audio_stream() override { return {}; }
  MediaResult<void> set_preferred_type() override {
    return std::unexpected(MediaError{invalid_media_type,
                                      "The data specified for the media type is invalid, "
                                      "inconsistent, or not supported by this object.\r\n"});
  }
  MediaResult<void> build_fallback_type() override { return {}; }
  MediaResult<void> set_fallback_type() override { return {}; }
  MediaResult<MediaType> current_type() override {
    return MediaType{static_cast<std::uint32_t>(info_.samplerate),
                     static_cast<std::uint32_t>(info_.channels)};
  }
  std::expected<ReadOutcome, ReadFailure> read_sample(std::vector<float>& out) override {
    const std::size_t channels = static_cast<std::size_t>(info_.channels);
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(frames_per_read) * channels);
    const sf_count_t got = sf_readf_float(file_, out.data() + before, frames_per_read);
    out.resize(before + static_cast<std::size_t>(got < 0 ? 0 : got) * channels);
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
      return std::unexpected(
          ReadFailure{ReadFailure::Stage::Read, MediaError{read_failed, sf_strerror(file_)}});
    }
    return ReadOutcome{got <= 0};
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
  base::os::RegularFile source_;  // the descriptor libsndfile reads, closed after it
};

MediaError errno_error(int code) {
  return MediaError{unsupported_bytestream, std::strerror(code)};
}

class SndfileFactory final : public SourceReaderFactory {
 public:
  MediaResult<std::unique_ptr<SourceReader>> open(
      const std::filesystem::path& path) const override {
    // Opened without waiting, so that a named pipe or a device chosen as a sound file cannot hold
    // the thread until someone writes to it; only a regular file is read, and only then does
    // reading wait for the disk again.
    auto opened = base::os::open_regular_file(path);
    if (!opened) {
      const base::OsError& e = opened.error();
      if (base::os::is_not_regular_file(e) || e.code == EISDIR)
        return std::unexpected(MediaError{unsupported_bytestream, "not a regular file"});
      return std::unexpected(errno_error(e.code));
    }
    const int fd = static_cast<int>(opened->native());
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);  // the descriptor stays ours
    if (file == nullptr) {
      return std::unexpected(MediaError{unsupported_bytestream, sf_strerror(nullptr)});
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
      sf_close(file);
      return std::unexpected(MediaError{unsupported_bytestream, "no audio stream"});
    }
    return std::make_unique<SndfileReader>(file, info, std::move(*opened));
  }
};

}  // namespace

const SourceReaderFactory& system_source_readers() {
  static const SndfileFactory factory;
  return factory;
}

bool media_startup() {
  return true;
}
void media_shutdown() {}

}  // namespace quorvel::studio
