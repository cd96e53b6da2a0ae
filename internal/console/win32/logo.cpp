/*
 * Finds the logo among the program's resources and decodes it through the Windows Imaging
 * Component into premultiplied BGRA rows. Each stage feeds the next, from resource bytes to
 * stream, decoder, frame and converter, and a failure at a checked stage gives empty Pixels. COM
 * has to be initialised on the calling thread beforehand.
 */
#include "internal/console/win32/logo.h"

#include <wincodec.h>

namespace nimbora::console {
namespace {

// Holds one COM interface and releases it.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (ptr_ != nullptr) ptr_->Release();
  }
  // For calls that write a new interface here. The holder must still be empty, as an earlier
  // pointer would be overwritten without its Release.
  T** out() { return &ptr_; }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace

Pixels LoadLogo(HINSTANCE instance) {
  HRSRC found = FindResourceW(instance, L"LOGOMARK", MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(instance, found);
  const DWORD size = SizeofResource(instance, found);
  // The bytes belong to the loaded module, so there is nothing to free, and they stay valid while
  // the decoder reads from them.
  auto* bytes = static_cast<BYTE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (bytes == nullptr || size == 0) return {};

  ComRef<IWICImagingFactory> factory;
  ComRef<IWICStream> stream;
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapFrameDecode> frame;
  ComRef<IWICFormatConverter> converter;
  // The chain stops at the first failure, which keeps a later step from using a pointer that was
  // not filled in.
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))) ||
      FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(bytes, size)) ||
      FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out())) ||
      FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return {};
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return {};
  // Rows are packed at 4 * width bytes: a logo of 2292 by 688 takes 9168 bytes a row and 6307584
  // in all.
  Pixels pixels{{static_cast<int>(width), static_cast<int>(height)},
                std::vector<std::uint8_t>(4u * width * height)};
  // Reduced afterwards by our own averaging, the same everywhere: a scaler that picks pixels
  // instead would break the logo's thin lines, and which one the imaging component uses is not
  // ours to choose.
  if (FAILED(converter->CopyPixels(nullptr, 4 * width, static_cast<UINT>(pixels.bgra.size()),
                                   pixels.bgra.data()))) {
    return {};
  }
  return pixels;
}

}  // namespace nimbora::console
