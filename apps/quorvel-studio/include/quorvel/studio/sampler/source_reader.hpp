#pragma once
// The seam under pad sound decoding: the few source-reader calls the decoder makes, in the order it
// makes them. Windows: Media Foundation (native/source_reader_win32.cpp); elsewhere libsndfile
// (native/source_reader_posix.cpp), which keeps the file's own rate and channel count. Every
// decision (steps, limits, error texts, conversion) lives above, in decode.cpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::studio {

// A failed platform call: its HRESULT and the message that belongs to it, as the system gave it
// (trailing white space is removed above the seam).
struct MediaError {
  std::int32_t code = 0;
  std::string message;
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

// What the current output type of the first audio stream says (absent: attribute missing).
struct MediaType {
  std::optional<std::uint32_t> rate;
  std::optional<std::uint32_t> channels;
};

// One ReadSample call: whether the stream flags carried end of stream.
struct ReadOutcome {
  bool end_of_stream = false;
};
struct ReadFailure {
  enum class Stage : std::uint8_t { Read, Buffer };  // ReadSample; contiguous buffer or its lock
  Stage stage = Stage::Read;
  MediaError error;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // SetStreamSelection(all streams, false).
  virtual MediaResult<void> deselect_all_streams() = 0;
  // SetStreamSelection(first audio stream, true).
  virtual MediaResult<void> select_first_audio_stream() = 0;
  // Builds the 48 kHz stereo 32-bit float type and sets it on the first audio stream.
  virtual MediaResult<void> set_preferred_type() = 0;
  // Builds the type "audio, 32-bit float" (the source keeps its rate and channels) ...
  virtual MediaResult<void> build_fallback_type() = 0;
  // ... and sets it.
  virtual MediaResult<void> set_fallback_type() = 0;
  // GetCurrentMediaType of the first audio stream.
  virtual MediaResult<MediaType> current_type() = 0;
  // One ReadSample on the first audio stream; a returned sample's floats are appended to `out`.
  virtual std::expected<ReadOutcome, ReadFailure> read_sample(std::vector<float>& out) = 0;
};

class SourceReaderFactory {
 public:
  virtual ~SourceReaderFactory() = default;
  // A source reader over the file at `path` (an existing local file).
  virtual MediaResult<std::unique_ptr<SourceReader>> open(
      const std::filesystem::path& path) const = 0;
};

// The platform's reader factory.
const SourceReaderFactory& system_source_readers();

// Per thread: joins the multithreaded COM apartment and starts Media Foundation (lite start-up).
// Returns whether Media Foundation started; `media_shutdown` is called at the thread's end only
// then. Elsewhere both do nothing (start-up reports success).
bool media_startup();
void media_shutdown();

}  // namespace quorvel::studio
