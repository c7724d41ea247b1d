// The source reader over Media Foundation. The file is opened by us (MFCreateFile, read-only,
// failing when it does not exist) and the reader is made from that byte stream, so that only a
// local file is ever read, never a URL.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <oleauto.h>
#include <windows.h>

#include <memory>

#include "quorvel/base/text.hpp"
#include "quorvel/os/com.hpp"
#include "quorvel/studio/sampler/source_reader.hpp"

namespace quorvel::studio {
namespace {

using quorvel::os::Com;

// The description the failing call left in the thread's error information, else the system's
// text for the code.
MediaError error_of(HRESULT hr) {
  // The message starts empty and stays so when neither source below has a text; the code alone
  // then identifies the failure.
  MediaError e{static_cast<std::int32_t>(hr), {}};
  IErrorInfo* info = nullptr;
  // GetErrorInfo takes the error object off the thread, so a second call for the same failure
  // would not find it again. The reference it gives is ours and is released below.
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text != nullptr) {
      e.message = base::wide_to_utf8_lossy(text);
    }
    if (text != nullptr) SysFreeString(text);
    info->Release();
    if (!e.message.empty()) return e;
  }
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast, and the block it returns must go to LocalFree. Inserts are ignored because no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n != 0 && text != nullptr) e.message = base::wide_to_utf8_lossy(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  return e;
}

// Call it straight after the COM call it judges and on the same thread, since error_of() reads
// that thread's error information.
MediaResult<void> check(HRESULT hr) {
  if (FAILED(hr)) return std::unexpected(error_of(hr));
  return {};
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

// A special index that stands for the first audio stream, wherever it sits among the file's
// streams.
constexpr DWORD first_audio = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);

class MfReader final : public SourceReader {
 public:
  // Takes over the caller's reference without adding one; the destructor gives it back. A copy
  // would release it twice, so copying is deleted.
  explicit MfReader(IMFSourceReader* reader) : reader_(reader) {}
  ~MfReader() override { reader_->Release(); }
  MfReader(const MfReader&) = delete;
  MfReader& operator=(const MfReader&) = delete;

  // Belongs before select_first_audio_stream(): called after it, this would switch the chosen
  // stream off again.
  MediaResult<void> deselect_all_streams() override {
    return check(
        reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE));
  }
  MediaResult<void> select_first_audio_stream() override {
    return check(reader_->SetStreamSelection(first_audio, TRUE));
  }
  MediaResult<void> set_preferred_type() override {
    Com<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.put());
    // Each step runs only if the one before succeeded, so hr ends up holding the first failure.
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32);
    // Both sizes follow from the format: 2 channels of 4 bytes make 8 bytes a frame, and 48000
    // frames of 8 bytes make 384000 bytes a second.
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 8);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 384000);
    if (SUCCEEDED(hr)) hr = reader_->SetCurrentMediaType(first_audio, nullptr, type.get());
    return check(hr);
  }
  // Asks for float samples but leaves out rate and channel count, so current_type() has to be
  // asked what the reader settled on.
  MediaResult<void> build_fallback_type() override {
    fallback_.reset();
    HRESULT hr = MFCreateMediaType(fallback_.put());
    if (SUCCEEDED(hr)) hr = fallback_->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = fallback_->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    return check(hr);
  }
  // Needs a successful build_fallback_type() first, as the type set here is the one it left in
  // fallback_.
  MediaResult<void> set_fallback_type() override {
    return check(reader_->SetCurrentMediaType(first_audio, nullptr, fallback_.get()));
  }
  MediaResult<MediaType> current_type() override {
    Com<IMFMediaType> type;
    if (auto got = check(reader_->GetCurrentMediaType(first_audio, type.put())); !got) {
      return std::unexpected(got.error());
    }
    MediaType out;
    UINT32 v = 0;
    // An attribute the type does not carry leaves its field at the initial value and does not fail
    // the call.
    if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &v))) out.rate = v;
    if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &v))) out.channels = v;
    return out;
  }
  std::expected<ReadOutcome, ReadFailure> read_sample(std::vector<float>& out) override {
    DWORD flags = 0;
    Com<IMFSample> sample;
    // ReadSample can succeed without a sample, at the end of the stream for instance, so success
    // alone does not mean there is data.
    const HRESULT hr = reader_->ReadSample(first_audio, 0, nullptr, &flags, nullptr, sample.put());
    if (FAILED(hr)) return std::unexpected(ReadFailure{ReadFailure::Stage::Read, error_of(hr)});
    if (sample.get() != nullptr) {
      Com<IMFMediaBuffer> buffer;
      HRESULT b = sample->ConvertToContiguousBuffer(buffer.put());
      BYTE* data = nullptr;
      DWORD length = 0;
      if (SUCCEEDED(b)) b = buffer->Lock(&data, nullptr, &length);
      if (FAILED(b)) return std::unexpected(ReadFailure{ReadFailure::Stage::Buffer, error_of(b)});
      const auto* floats = reinterpret_cast<const float*>(data);
      // The length is in bytes: 4096 bytes append 1024 floats. What the vector already held is
      // kept, and the cast relies on a float type having been set before.
      out.insert(out.end(), floats, floats + length / sizeof(float));
      (void)buffer->Unlock();
    }
    return ReadOutcome{(flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0};
  }

 private:
  IMFSourceReader* reader_;
  Com<IMFMediaType> fallback_;
};

class MfFactory final : public SourceReaderFactory {
 public:
  MediaResult<std::unique_ptr<SourceReader>> open(
      const std::filesystem::path& path) const override {
    // Only a file on a disk is read: a device name ("NUL", "CON") in a drive path would otherwise
    // be opened and read, and could hold the thread for good. The handle stays open until the
    // reader has the file.
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so the test comes before
    // the handle is given to the unique_ptr.
    if (opened == INVALID_HANDLE_VALUE) {
      return std::unexpected(error_of(HRESULT_FROM_WIN32(GetLastError())));
    }
    const std::unique_ptr<void, HandleCloser> probe(opened);
    if (GetFileType(probe.get()) != FILE_TYPE_DISK) {
      return std::unexpected(
          MediaError{static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_BAD_FILE_TYPE)),
                     "not a regular file"});
    }
    Com<IMFByteStream> stream;
    // The file is opened a second time by path; the first handle shares reading, writing and
    // deleting, so it does not stand in the way.
    HRESULT hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                              path.c_str(), stream.put());
    IMFSourceReader* reader = nullptr;
    if (SUCCEEDED(hr)) hr = MFCreateSourceReaderFromByteStream(stream.get(), nullptr, &reader);
    if (FAILED(hr)) return std::unexpected(error_of(hr));
    // From here the MfReader owns the reference and releases it.
    return std::make_unique<MfReader>(reader);
  }
};

}  // namespace

const SourceReaderFactory& system_source_readers() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const MfFactory factory;
  return factory;
}

// Call it on the thread that will use the readers, since COM is initialised per thread. Pair each
// true result with one media_shutdown().
bool media_startup() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // kept for the thread's life
  return SUCCEEDED(MFStartup(0x20070, 1));
}

void media_shutdown() {
  (void)MFShutdown();
}

}  // namespace quorvel::studio
