/*
 * Collects the facts about a Windows host from the system calls, the registry and a process
 * snapshot. GatherHostFacts asks for them one after another and returns the first error, so a
 * caller gets either a full set or none. The helpers turn Windows' wide text into narrow text and
 * its error codes into messages.
 */
#include "internal/platform/hostfacts.h"

#include <fmt/format.h>
#include <windows.h>
// The tool help declarations build on the types of windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <string>

#include "internal/platform/windows/architecture.h"
#include "internal/platform/windows/win32.h"

namespace nimbora::platform {
namespace {

using windows::Narrow;

Result<std::wstring> RegistryText(const wchar_t* key, const wchar_t* value) {
  auto text = windows::RegistryValue(key, value, RRF_RT_REG_SZ);
  if (!text) return Fail(Wrap("read registry value", text.error()));
  return text;
}

Result<std::string> PhysicalDnsHostName() {
  DWORD size = 0;
  // The first call reports the size with the terminating zero, the second the length without it.
  // For "web01" that is 6, then 5, and the resize drops the extra character.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return Fail("GetComputerNameEx: error " + std::to_string(GetLastError()));
  }
  name.resize(size);
  return Narrow(name);
}

// The kernel's own version: GetVersionEx reports what the program's manifest claims to
// support, RtlGetVersion what actually runs.
Result<std::string> KernelVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll == nullptr ? nullptr
                              : reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                    GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // The size has to be set before the call, which uses it to tell which form of the structure it
  // was given.
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return Fail("RtlGetVersion failed");
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

Result<std::uint64_t> ProcessCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // A failed snapshot is INVALID_HANDLE_VALUE, not null.
  if (snapshot == INVALID_HANDLE_VALUE) {
    return Fail("CreateToolhelp32Snapshot: error " + std::to_string(GetLastError()));
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails if this is not set, and the count would then be 0.
  entry.dwSize = sizeof entry;
  std::uint64_t count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace

std::string ArchitectureName(unsigned code, unsigned level) {
  switch (code) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      // For 32-bit x86 the level is the processor family: 5 gives "i586", while 2 is raised to
      // "i386" and 15 lowered to "i686".
      if (level < 3) return "i386";
      if (level > 6) return "i686";
      return fmt::format("i{}86", level);
    default:
      return {};
  }
}

Result<HostFacts> GatherHostFacts() {
  HostFacts facts;
  facts.os = "windows";
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  facts.architecture = ArchitectureName(info.wProcessorArchitecture, info.wProcessorLevel);

  auto hostname = PhysicalDnsHostName();
  if (!hostname) return Fail(hostname.error());
  facts.hostname = *hostname;

  constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto product = RegistryText(kCurrentVersion, L"ProductName");
  if (!product) return Fail(product.error());
  facts.platform = Narrow(*product);

  auto kernel = KernelVersion();
  if (!kernel) return Fail(kernel.error());
  facts.kernel_version = *kernel;

  // The 64-bit counter of milliseconds does not wrap after 49.7 days as the 32-bit one does.
  facts.uptime = GetTickCount64() / 1000;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Both values are in whole seconds: a clock at 1,700,000,000 and an uptime of 3,600 give
  // 1,699,996,400. Rounding and clock corrections can shift the result slightly between two calls.
  facts.boot_time = static_cast<std::uint64_t>(now) - facts.uptime;

  auto processes = ProcessCount();
  if (!processes) return Fail(processes.error());
  facts.processes = *processes;

  auto machine_guid = RegistryText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (!machine_guid) return Fail(machine_guid.error());
  facts.host_id = Narrow(*machine_guid);
  return facts;
}

}  // namespace nimbora::platform
