// The device key on Windows: a persisted ECDSA P-256 machine key in the key storage layer
// (CNG), in the TPM-backed provider where that works, else in the software provider. The
// private half never leaves the provider; we only export the public half and ask for
// signatures. ncrypt.dll is loaded from the system directory only, and each function is bound
// by name when it is first needed, so nothing is loaded before the first signed request.

#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/deviceidentity/platform_key.h"

namespace nimbora::deviceidentity {
namespace {

// The signatures of the ncrypt.dll functions as the Windows API documents them.
using SecurityStatus = LONG;
using NCryptHandle = ULONG_PTR;
using OpenStorageProviderFn = SecurityStatus(WINAPI*)(NCryptHandle*, LPCWSTR, DWORD);
using OpenKeyFn = SecurityStatus(WINAPI*)(NCryptHandle, NCryptHandle*, LPCWSTR, DWORD, DWORD);
using CreatePersistedKeyFn = SecurityStatus(WINAPI*)(NCryptHandle, NCryptHandle*, LPCWSTR, LPCWSTR,
                                                     DWORD, DWORD);
using FinalizeKeyFn = SecurityStatus(WINAPI*)(NCryptHandle, DWORD);
using ExportKeyFn = SecurityStatus(WINAPI*)(NCryptHandle, NCryptHandle, LPCWSTR, void*, BYTE*,
                                            DWORD, DWORD*, DWORD);
using SignHashFn = SecurityStatus(WINAPI*)(NCryptHandle, void*, BYTE*, DWORD, BYTE*, DWORD, DWORD*,
                                           DWORD);
using FreeObjectFn = SecurityStatus(WINAPI*)(NCryptHandle);

constexpr DWORD kMachineKeyFlag = 0x20;
constexpr std::uint32_t kBadKeyset = 0x80090016;  // NTE_BAD_KEYSET
constexpr std::uint32_t kNotFound = 0x80090011;   // NTE_NOT_FOUND
constexpr wchar_t kKeyName[] = L"NimboraProbeIdentity";
constexpr wchar_t kAlgorithm[] = L"ECDSA_P256";
constexpr wchar_t kPublicBlobType[] = L"ECCPUBLICBLOB";
constexpr std::size_t kPublicBlobSize = 72;
constexpr std::size_t kSignatureSize = 64;
constexpr char kPublicBlobMagic[4] = {'E', 'C', 'S', '1'};

struct Provider {
  const char* name;
  const wchar_t* wide_name;
};
constexpr std::array<Provider, 2> kProviders = {{
    {"Microsoft Platform Crypto Provider", L"Microsoft Platform Crypto Provider"},
    {"Microsoft Software Key Storage Provider", L"Microsoft Software Key Storage Provider"},
}};

Error SecurityStatusError(SecurityStatus status) {
  return Error(fmt::format("CNG security status 0x{:08X}", static_cast<std::uint32_t>(status)));
}

HMODULE NCryptModule() {
  static const HMODULE module =
      LoadLibraryExW(L"ncrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module;
}

// One ncrypt.dll function, bound at its first use and kept for the life of the process.
template <typename Fn>
class NCryptFunction {
 public:
  explicit constexpr NCryptFunction(const char* name) : name_(name) {}

  Result<Fn> Get() {
    std::call_once(once_, [this] {
      HMODULE module = NCryptModule();
      if (module == nullptr) {
        error_ = fmt::format("load ncrypt.dll from the system directory: error {}", GetLastError());
        return;
      }
      fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name_)));
      if (fn_ == nullptr)
        error_ = fmt::format("bind {} in ncrypt.dll: error {}", name_, GetLastError());
    });
    if (fn_ == nullptr) return Fail(error_);
    return fn_;
  }

 private:
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
  std::string error_;
};

NCryptFunction<OpenStorageProviderFn> open_storage_provider("NCryptOpenStorageProvider");
NCryptFunction<OpenKeyFn> open_key("NCryptOpenKey");
NCryptFunction<CreatePersistedKeyFn> create_persisted_key("NCryptCreatePersistedKey");
NCryptFunction<FinalizeKeyFn> finalize_key("NCryptFinalizeKey");
NCryptFunction<ExportKeyFn> export_key("NCryptExportKey");
NCryptFunction<SignHashFn> sign_hash("NCryptSignHash");
NCryptFunction<FreeObjectFn> free_object("NCryptFreeObject");

void freeCNGObject(NCryptHandle handle) {
  if (handle == 0) return;
  if (auto fn = free_object.Get()) (void)(*fn)(handle);
}

Result<PublicKey> exportCNGPublicKey(NCryptHandle key) {
  auto fn = export_key.Get();
  if (!fn) return Fail(fn.error());
  DWORD size = 0;
  SecurityStatus status = (*fn)(key, 0, kPublicBlobType, nullptr, nullptr, 0, &size, 0);
  if (status != 0) return Fail(SecurityStatusError(status));
  if (size != kPublicBlobSize) {
    return Fail(fmt::format("unexpected ECDSA P-256 public key blob size {}", size));
  }
  std::array<BYTE, kPublicBlobSize> blob{};
  status = (*fn)(key, 0, kPublicBlobType, nullptr, blob.data(), static_cast<DWORD>(blob.size()),
                 &size, 0);
  if (status != 0) return Fail(SecurityStatusError(status));
  const std::uint32_t coordinate_length =
      static_cast<std::uint32_t>(blob[4]) | static_cast<std::uint32_t>(blob[5]) << 8 |
      static_cast<std::uint32_t>(blob[6]) << 16 | static_cast<std::uint32_t>(blob[7]) << 24;
  if (std::memcmp(blob.data(), kPublicBlobMagic, sizeof kPublicBlobMagic) != 0 ||
      coordinate_length != 32) {
    return Fail("invalid ECDSA P-256 public key blob");
  }
  PublicKey pub;
  std::memcpy(pub.x.data(), blob.data() + 8, 32);
  std::memcpy(pub.y.data(), blob.data() + 40, 32);
  if (!OnP256Curve(pub)) return Fail("CNG public key is not on P-256 curve");
  return pub;
}

class cngKey final : public Key {
 public:
  cngKey(NCryptHandle provider, NCryptHandle key, const PublicKey& pub)
      : provider_(provider), key_(key), public_(pub) {}
  cngKey(const cngKey&) = delete;
  cngKey& operator=(const cngKey&) = delete;
  ~cngKey() override { (void)cngKey::Close(); }

  Result<void> Close() override {
    freeCNGObject(key_);
    freeCNGObject(provider_);
    key_ = 0;
    provider_ = 0;
    public_ = PublicKey{};
    return {};
  }

  PublicKey Public() const override { return public_; }

  Result<Bytes> SignDigest(std::span<const std::uint8_t> digest) override {
    if (digest.size() != 32) {
      return Fail(fmt::format("CNG ECDSA P-256 requires a 32-byte digest, got {}", digest.size()));
    }
    auto fn = sign_hash.Get();
    if (!fn) return Fail(fn.error());
    // The signer does not write through the digest pointer; the API merely lacks the const.
    BYTE* hash = const_cast<BYTE*>(digest.data());
    const DWORD hash_size = static_cast<DWORD>(digest.size());
    DWORD size = 0;
    SecurityStatus status = (*fn)(key_, nullptr, hash, hash_size, nullptr, 0, &size, 0);
    if (status != 0) return Fail(SecurityStatusError(status));
    Bytes signature(size);
    status = (*fn)(key_, nullptr, hash, hash_size, signature.data(), size, &size, 0);
    if (status != 0) return Fail(SecurityStatusError(status));
    if (size != kSignatureSize) {
      return Fail(fmt::format("unexpected ECDSA P-256 signature size {}", size));
    }
    signature.resize(size);
    return signature;
  }

 private:
  NCryptHandle provider_;
  NCryptHandle key_;
  PublicKey public_;
};

// Takes both handles: on failure they are freed, key first.
Result<std::unique_ptr<Key>> newCNGKey(NCryptHandle provider, NCryptHandle key) {
  auto pub = exportCNGPublicKey(key);
  if (!pub) {
    freeCNGObject(key);
    freeCNGObject(provider);
    return Fail(pub.error());
  }
  return std::unique_ptr<Key>(std::make_unique<cngKey>(provider, key, *pub));
}

Result<NCryptHandle> openProvider(const Provider& provider) {
  auto fn = open_storage_provider.Get();
  if (!fn) return Fail(fn.error());
  NCryptHandle handle = 0;
  const SecurityStatus status = (*fn)(&handle, provider.wide_name, 0);
  if (status != 0) return Fail(SecurityStatusError(status));
  return handle;
}

// No key and no error when the provider holds no key of that name.
Result<std::unique_ptr<Key>> openCNGKey(const Provider& provider) {
  auto fn = open_key.Get();
  if (!fn) return Fail(fn.error());
  auto handle = openProvider(provider);
  if (!handle) return Fail(handle.error());
  NCryptHandle key = 0;
  const SecurityStatus status = (*fn)(*handle, &key, kKeyName, 0, kMachineKeyFlag);
  if (status != 0) {
    freeCNGObject(*handle);
    const auto code = static_cast<std::uint32_t>(status);
    if (code == kBadKeyset || code == kNotFound) return std::unique_ptr<Key>();
    return Fail(SecurityStatusError(status));
  }
  return newCNGKey(*handle, key);
}

Result<std::unique_ptr<Key>> createCNGKey(const Provider& provider) {
  auto create = create_persisted_key.Get();
  if (!create) return Fail(create.error());
  auto finalize = finalize_key.Get();
  if (!finalize) return Fail(finalize.error());
  auto handle = openProvider(provider);
  if (!handle) return Fail(handle.error());
  NCryptHandle key = 0;
  // Without the overwrite flag: a key of that name that we could not open is never replaced,
  // since a new key would be a new identity to the collector.
  SecurityStatus status = (*create)(*handle, &key, kAlgorithm, kKeyName, 0, kMachineKeyFlag);
  if (status != 0) {
    freeCNGObject(*handle);
    return Fail(SecurityStatusError(status));
  }
  status = (*finalize)(key, 0);
  if (status != 0) {
    freeCNGObject(key);
    freeCNGObject(*handle);
    return Fail(SecurityStatusError(status));
  }
  return newCNGKey(*handle, key);
}

}  // namespace

// The key lives in CNG, so the data directory is not used.
Result<std::unique_ptr<Key>> loadOrCreatePlatformKey(const std::string&) {
  for (const Provider& provider : kProviders) {
    auto opened = openCNGKey(provider);
    if (opened && *opened) return std::move(*opened);
  }
  std::string failures;
  for (const Provider& provider : kProviders) {
    auto created = createCNGKey(provider);
    if (created) return std::move(*created);
    if (!failures.empty()) failures += '\n';
    failures += Wrap(provider.name, created.error()).message();
  }
  return Fail(Wrap("create Windows device identity key", Error(failures)));
}

}  // namespace nimbora::deviceidentity
