#pragma once

#include <memory>
#include <string>

#include "internal/engine/settings/settings.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/platform/hostfacts.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// Where the machine's facts come from; tests stand in a machine of their own.
using HostFactsSource = Result<platform::HostFacts> (*)();

// The probe row (created on first need) with its live fields filled for a call home.
runtime::Task<Result<Probe>> Read(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                  HostFactsSource host_facts = platform::GatherHostFacts);

// One call home; its outcome is the registration state, the row and the logs.
runtime::Task<void> CallHome(const runtime::Context& ctx, std::shared_ptr<Store> db,
                             const CollectorSettings& collector,
                             HostFactsSource host_facts = platform::GatherHostFacts);

// Restores the stored serial number and registered state at start.
runtime::Task<void> loadProbeSettings(const runtime::Context& ctx, std::shared_ptr<Store> db);

// The local address of the route towards a public resolver, or empty.
std::string GetSystemIP();

// The call-home body: twelve keys in a fixed order.
std::string ProbeJSON(const Probe& probe);

}  // namespace nimbora::engine
