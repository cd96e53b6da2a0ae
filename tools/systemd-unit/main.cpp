// Writes the agent's unit as its Debian package ships it: the text that "nimbora-agent install"
// writes, made by the same function, with the program where the package puts it and the collector
// settings read from the package's settings file instead of recorded in the unit.
// Usage: nimbora-systemd-unit PROGRAM SETTINGS_FILE OUTPUT
#include <cstdio>
#include <fstream>

#include "internal/native/folders.h"
#include "internal/platform/posix/systemd_service.h"

int main(int argc, char** argv) {
  using namespace nimbora::platform;
  if (argc != 4) {
    std::fprintf(stderr, "usage: nimbora-systemd-unit PROGRAM SETTINGS_FILE OUTPUT\n");
    return 2;
  }
  // The data folder that install records when run as root from a shell, never the builder's.
  ServiceConfig config;
  config.environment = ServiceEnvironment{{"ProgramData", nimbora::native::MachineDataFolder()}};
  const auto text = posix::SystemdUnitText(config, argv[1], argv[2]);
  if (!text) {
    std::fprintf(stderr, "nimbora-systemd-unit: %s\n", text.error().message().c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "nimbora-systemd-unit: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
