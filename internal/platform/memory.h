#pragma once

namespace nimbora::platform {

// Tunes the allocator for thousands of short-lived checks spread over several threads: two heaps
// shared by every thread instead of one per thread, so memory freed by one loop serves the next
// allocation of another and the process stays smaller. Call once, before any thread starts.
void TuneAllocator();

}  // namespace nimbora::platform
