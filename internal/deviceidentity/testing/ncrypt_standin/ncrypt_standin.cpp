// A stand-in for the key storage calls of ncrypt.dll that the device key uses, for tests under
// Wine, whose own ncrypt.dll holds no ECDSA keys. It answers those calls with the status codes
// the Windows providers give on the paths the agent takes. Keys are made, used and checked by
// BCrypt and kept as files, one BCRYPT_ECCPRIVATE_BLOB each:
//   <NIMBORA_NCRYPT_STANDIN_DIR>\<platform|software>\<machine|user>\<key name>.key
// Read at every call, so a test may change them between calls:
//   NIMBORA_NCRYPT_STANDIN_DIR        the folder of the key files; by default the folder
//                                     ncrypt-standin of the program-data folder.
//   NIMBORA_NCRYPT_STANDIN_PROVIDERS  providers present, "platform,software" or "software"
//                                     (the default: a machine without a TPM).
//   NIMBORA_NCRYPT_STANDIN_FAULTS     comma-separated faults: "<function>[@<provider>]=<status>"
//                                     (status in hex) makes that call fail; "public-blob-size=<n>",
//                                     "public-blob-magic", "public-blob-off-curve" and
//                                     "signature-size=<n>" spoil what the export or the signer
//                                     hands back.

#include <windows.h>
// bcrypt.h builds on the types of windows.h.
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using SecurityStatus = LONG;
using Handle = ULONG_PTR;

constexpr SecurityStatus Status(std::uint32_t code) { return static_cast<SecurityStatus>(code); }
constexpr SecurityStatus kBadData = Status(0x80090005);           // NTE_BAD_DATA
constexpr SecurityStatus kBadKeyset = Status(0x80090016);         // NTE_BAD_KEYSET
constexpr SecurityStatus kExists = Status(0x8009000F);            // NTE_EXISTS
constexpr SecurityStatus kInvalidHandle = Status(0x80090026);     // NTE_INVALID_HANDLE
constexpr SecurityStatus kInvalidParameter = Status(0x80090027);  // NTE_INVALID_PARAMETER
constexpr SecurityStatus kBufferTooSmall = Status(0x80090028);    // NTE_BUFFER_TOO_SMALL
constexpr SecurityStatus kNotSupported = Status(0x80090029);      // NTE_NOT_SUPPORTED
constexpr SecurityStatus kBadProvider = Status(0x80090013);       // NTE_BAD_PROVIDER
constexpr SecurityStatus kDeviceNotReady = Status(0x80090030);    // NTE_DEVICE_NOT_READY
constexpr SecurityStatus kBadKeyState = Status(0x8009000B);       // NTE_BAD_KEY_STATE
constexpr DWORD kMachineKeyFlag = 0x20;
constexpr DWORD kOverwriteKeyFlag = 0x80;

std::string Env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n == 0 || n >= std::size(buffer)) return {};
  return fs::path(std::wstring(buffer, n)).string();
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The value of a fault "<name>=<value>" or a bare "<name>" (then empty), if it is set.
std::optional<std::string> Fault(const std::string& name) {
  for (const auto& fault : Split(Env(L"NIMBORA_NCRYPT_STANDIN_FAULTS"))) {
    const auto eq = fault.find('=');
    if (fault.substr(0, eq) == name) return eq == std::string::npos ? "" : fault.substr(eq + 1);
  }
  return std::nullopt;
}

// The status a test wants `function` to fail with for `provider`, or 0.
SecurityStatus InjectedStatus(const char* function, const std::string& provider) {
  for (const auto& name : {std::string(function) + "@" + provider, std::string(function)}) {
    if (auto value = Fault(name)) return Status(std::stoul(*value, nullptr, 16));
  }
  return 0;
}

struct Object {
  static constexpr std::uint32_t kProviderTag = 0x564f5250;  // "PROV"
  static constexpr std::uint32_t kKeyTag = 0x5359454b;       // "KEYS"
  std::uint32_t tag = 0;
  std::string provider;  // "platform" or "software"
  fs::path file;         // keys only
  bool finalized = false;
  BCRYPT_KEY_HANDLE key = nullptr;
};

// A key is finalized once it has its BCrypt key.
Handle NewObject(std::uint32_t tag, const std::string& provider, const fs::path& file = {},
                 BCRYPT_KEY_HANDLE key = nullptr) {
  auto* object = new Object;
  object->tag = tag;
  object->provider = provider;
  object->file = file;
  object->finalized = key != nullptr;
  object->key = key;
  return reinterpret_cast<Handle>(object);
}

Object* Get(Handle handle, std::uint32_t tag) {
  auto* object = reinterpret_cast<Object*>(handle);
  return object != nullptr && object->tag == tag ? object : nullptr;
}

bool ProviderPresent(const std::string& provider) {
  std::string present = Env(L"NIMBORA_NCRYPT_STANDIN_PROVIDERS");
  if (present.empty()) present = "software";
  for (const auto& p : Split(present)) {
    if (p == provider) return true;
  }
  return false;
}

SecurityStatus KeyFile(const Object& provider, const wchar_t* name, DWORD flags, fs::path& file) {
  if (name == nullptr || *name == L'\0' || std::wcspbrk(name, L"\\/:") != nullptr) {
    return kInvalidParameter;
  }
  fs::path dir = Env(L"NIMBORA_NCRYPT_STANDIN_DIR");
  if (dir.empty()) {
    const std::string program_data = Env(L"ProgramData");
    if (program_data.empty()) return kBadProvider;
    dir = fs::path(program_data) / "ncrypt-standin";
  }
  file = dir / provider.provider / ((flags & kMachineKeyFlag) ? "machine" : "user") /
         (std::wstring(name) + L".key");
  return 0;
}

// The algorithm of a private blob's magic: P-256 for our keys; P-384 and P-521 keys are what a
// foreign key of the same name may be.
const wchar_t* AlgorithmOfPrivateBlob(const std::vector<BYTE>& blob) {
  if (blob.size() < 8) return nullptr;
  std::uint32_t magic = 0;
  std::memcpy(&magic, blob.data(), sizeof magic);
  switch (magic) {
    case BCRYPT_ECDSA_PRIVATE_P256_MAGIC:
      return BCRYPT_ECDSA_P256_ALGORITHM;
    case BCRYPT_ECDSA_PRIVATE_P384_MAGIC:
      return BCRYPT_ECDSA_P384_ALGORITHM;
    case BCRYPT_ECDSA_PRIVATE_P521_MAGIC:
      return BCRYPT_ECDSA_P521_ALGORITHM;
    default:
      return nullptr;
  }
}

// Copies `data` out the way every CNG export does: the size alone without a buffer, too small
// a buffer refused.
SecurityStatus HandOut(const std::vector<BYTE>& data, BYTE* out, DWORD out_size, DWORD* result) {
  if (result == nullptr) return kInvalidParameter;
  *result = static_cast<DWORD>(data.size());
  if (out == nullptr) return 0;
  if (out_size < data.size()) return kBufferTooSmall;
  std::memcpy(out, data.data(), data.size());
  return 0;
}

void Resize(std::vector<BYTE>& data, const std::optional<std::string>& size) {
  if (size) data.resize(std::stoul(*size), 0x5a);
}

}  // namespace

extern "C" {

__declspec(dllexport) SecurityStatus WINAPI
    NCryptOpenStorageProvider(Handle* provider, const wchar_t* name, DWORD) {
  if (provider == nullptr || name == nullptr) return kInvalidParameter;
  std::string tag;
  if (std::wcscmp(name, L"Microsoft Platform Crypto Provider") == 0) {
    tag = "platform";
  } else if (std::wcscmp(name, L"Microsoft Software Key Storage Provider") == 0) {
    tag = "software";
  } else {
    return kBadProvider;
  }
  if (SecurityStatus injected = InjectedStatus("NCryptOpenStorageProvider", tag)) return injected;
  // The platform provider of a machine without a usable TPM.
  if (!ProviderPresent(tag)) return kDeviceNotReady;
  *provider = NewObject(Object::kProviderTag, tag);
  return 0;
}

__declspec(dllexport) SecurityStatus WINAPI
    NCryptOpenKey(Handle provider_handle, Handle* key, const wchar_t* name, DWORD, DWORD flags) {
  Object* provider = Get(provider_handle, Object::kProviderTag);
  if (provider == nullptr) return kInvalidHandle;
  if (key == nullptr) return kInvalidParameter;
  if (SecurityStatus injected = InjectedStatus("NCryptOpenKey", provider->provider)) {
    return injected;
  }
  fs::path file;
  if (SecurityStatus status = KeyFile(*provider, name, flags, file)) return status;
  std::ifstream in(file, std::ios::binary);
  if (!in) return kBadKeyset;
  std::vector<BYTE> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const wchar_t* algorithm_name = AlgorithmOfPrivateBlob(blob);
  if (algorithm_name == nullptr) return kBadData;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, algorithm_name, nullptr, 0))) {
    return kNotSupported;
  }
  BCRYPT_KEY_HANDLE imported = nullptr;
  const NTSTATUS status = BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &imported,
                                              blob.data(), static_cast<ULONG>(blob.size()), 0);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return kBadData;
  *key = NewObject(Object::kKeyTag, provider->provider, file, imported);
  return 0;
}

__declspec(dllexport) SecurityStatus WINAPI
    NCryptCreatePersistedKey(Handle provider_handle, Handle* key, const wchar_t* algorithm,
                             const wchar_t* name, DWORD, DWORD flags) {
  Object* provider = Get(provider_handle, Object::kProviderTag);
  if (provider == nullptr) return kInvalidHandle;
  if (key == nullptr || algorithm == nullptr) return kInvalidParameter;
  if (SecurityStatus injected = InjectedStatus("NCryptCreatePersistedKey", provider->provider)) {
    return injected;
  }
  if (std::wcscmp(algorithm, BCRYPT_ECDSA_P256_ALGORITHM) != 0) return kNotSupported;
  fs::path file;
  if (SecurityStatus status = KeyFile(*provider, name, flags, file)) return status;
  std::error_code ec;
  if (!(flags & kOverwriteKeyFlag) && fs::exists(file, ec)) return kExists;
  *key = NewObject(Object::kKeyTag, provider->provider, file);
  return 0;
}

__declspec(dllexport) SecurityStatus WINAPI NCryptFinalizeKey(Handle key_handle, DWORD) {
  Object* key = Get(key_handle, Object::kKeyTag);
  if (key == nullptr) return kInvalidHandle;
  if (key->finalized) return kBadKeyState;
  if (SecurityStatus injected = InjectedStatus("NCryptFinalizeKey", key->provider)) {
    return injected;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    return kNotSupported;
  }
  BCRYPT_KEY_HANDLE made = nullptr;
  NTSTATUS status = BCryptGenerateKeyPair(algorithm, &made, 256, 0);
  if (BCRYPT_SUCCESS(status)) status = BCryptFinalizeKeyPair(made, 0);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  ULONG size = 0;
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptExportKey(made, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0);
  }
  std::vector<BYTE> blob(size);
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptExportKey(made, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), size, &size, 0);
  }
  if (!BCRYPT_SUCCESS(status)) {
    if (made != nullptr) BCryptDestroyKey(made);
    return kNotSupported;
  }
  // Created exclusively, so of two callers racing to create the key only one succeeds.
  std::error_code ec;
  fs::create_directories(key->file.parent_path(), ec);
  HANDLE file = CreateFileW(key->file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BCryptDestroyKey(made);
    return GetLastError() == ERROR_FILE_EXISTS ? kExists : kBadKeyset;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, blob.data(), size, &written, nullptr) && written == size;
  CloseHandle(file);
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) {
    BCryptDestroyKey(made);
    DeleteFileW(key->file.c_str());
    return kBadKeyset;
  }
  key->key = made;
  key->finalized = true;
  return 0;
}

__declspec(dllexport) SecurityStatus WINAPI
    NCryptExportKey(Handle key_handle, Handle, const wchar_t* blob_type, void*, BYTE* out,
                    DWORD out_size, DWORD* result, DWORD) {
  Object* key = Get(key_handle, Object::kKeyTag);
  if (key == nullptr) return kInvalidHandle;
  if (!key->finalized) return kBadKeyState;
  if (SecurityStatus injected = InjectedStatus("NCryptExportKey", key->provider)) return injected;
  if (blob_type == nullptr || std::wcscmp(blob_type, BCRYPT_ECCPUBLIC_BLOB) != 0) {
    return kNotSupported;
  }
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(
          BCryptExportKey(key->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0))) {
    return kBadData;
  }
  std::vector<BYTE> blob(size);
  if (!BCRYPT_SUCCESS(
          BCryptExportKey(key->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), size, &size, 0))) {
    return kBadData;
  }
  if (Fault("public-blob-magic")) blob[3] = '3';
  if (Fault("public-blob-off-curve")) blob.back() ^= 1;
  Resize(blob, Fault("public-blob-size"));
  return HandOut(blob, out, out_size, result);
}

__declspec(dllexport) SecurityStatus WINAPI
    NCryptSignHash(Handle key_handle, void* padding, BYTE* hash, DWORD hash_size, BYTE* out,
                   DWORD out_size, DWORD* result, DWORD) {
  Object* key = Get(key_handle, Object::kKeyTag);
  if (key == nullptr) return kInvalidHandle;
  if (!key->finalized) return kBadKeyState;
  if (padding != nullptr || hash == nullptr) return kInvalidParameter;
  if (SecurityStatus injected = InjectedStatus("NCryptSignHash", key->provider)) return injected;
  // Asked for the size alone, Wine's BCrypt answers half of it; a signature made for the
  // purpose gives the size the Windows providers report.
  std::vector<BYTE> signature(2 * 66);
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(BCryptSignHash(key->key, nullptr, hash, hash_size, signature.data(),
                                     static_cast<ULONG>(signature.size()), &size, 0))) {
    return kInvalidParameter;
  }
  signature.resize(size);
  Resize(signature, Fault("signature-size"));
  return HandOut(signature, out, out_size, result);
}

__declspec(dllexport) SecurityStatus WINAPI NCryptFreeObject(Handle handle) {
  auto* object = reinterpret_cast<Object*>(handle);
  if (object == nullptr ||
      (object->tag != Object::kProviderTag && object->tag != Object::kKeyTag)) {
    return kInvalidHandle;
  }
  if (object->key != nullptr) BCryptDestroyKey(object->key);
  object->tag = 0;
  delete object;
  return 0;
}

}  // extern "C"
