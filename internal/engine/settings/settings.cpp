/*
 * Turns environment variables into the collector settings of this process, or into the list of
 * variables an installed service is given. Both ways pass the address through
 * NormalizeCollectorURL but differ on a refusal: loading logs it and leaves the address empty,
 * while the service list fails as a whole.
 */
#include "internal/engine/settings/settings.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/native/native.h"
#include "internal/shared/ascii.h"
#include "internal/shared/log.h"
#include "internal/shared/paths.h"

namespace nimbora::engine {
namespace {

// Unset and set-but-empty both come back as empty text, so callers test only for empty.
std::string Env(const char* name) { return native::EnvironmentValue(name).value_or(""); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         shared::EqualIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<std::string> NormalizeCollectorURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (!StartsWithNoCase(url, kScheme)) return Fail("not an https address");
  std::string authority = url.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.empty()) return Fail("no host");
  // An origin names a host and maybe a port: a path, query, fragment or user name would end up
  // in front of every endpoint path or hand credentials to whoever reads the logs.
  if (authority.find_first_of("/?#@ \t") != std::string::npos) {
    return Fail("only scheme, host and port are allowed");
  }
  return "https://" + authority;
}

CollectorSettings LoadCollectorSettings() {
  CollectorSettings settings;
  std::string url = Env("NIMBORA_COLLECTOR_URL");
  if (url.empty()) url = kDefaultCollectorURL;
  if (auto normalized = NormalizeCollectorURL(url)) {
    settings.base_url = *normalized;
    NB_LOG("Collector address: {}", settings.base_url);
  } else {
    // The refused text is not echoed: it may carry a user name and password.
    NB_LOG("NIMBORA_COLLECTOR_URL refused ({}); collector exchanges are disabled",
           normalized.error().message());
  }
  settings.ca_file = Env("NIMBORA_COLLECTOR_CA");
  if (settings.ca_file.empty()) {
    NB_LOG("Collector trust: system certificate store");
  } else {
    NB_LOG("Collector trust: system certificate store and {}", settings.ca_file);
  }
  return settings;
}

Result<platform::ServiceEnvironment> SettingsForService() {
  platform::ServiceEnvironment environment;
  // An empty path adds no entry, and a path that cannot be made absolute is handed on as it was
  // given.
  const auto add_folder = [&](const char* name, const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(native::PathOf(path), ec);
    environment.emplace_back(name, ec ? path : native::TextOf(absolute));
  };
  add_folder("ProgramData", shared::GetProgramDataDir());
  // Without an address no entry is added; the default is not written in, so LoadCollectorSettings
  // picks it where the variable is read.
  if (const std::string url = Env("NIMBORA_COLLECTOR_URL"); !url.empty()) {
    auto normalized = NormalizeCollectorURL(url);
    if (!normalized) return Fail(Wrap("NIMBORA_COLLECTOR_URL refused", normalized.error()));
    environment.emplace_back("NIMBORA_COLLECTOR_URL", *normalized);
  }
  add_folder("NIMBORA_COLLECTOR_CA", Env("NIMBORA_COLLECTOR_CA"));
  return environment;
}

}  // namespace nimbora::engine
