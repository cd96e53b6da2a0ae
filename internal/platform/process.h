#pragma once

namespace nimbora::platform {

// Readies the process for unattended work with thousands of connections at once: a write to a
// closed pipe or socket fails with an error instead of ending the process, and the number of
// open files is raised to the most the system allows this process. Call once at start, before
// any thread starts.
void PrepareProcess();

}  // namespace nimbora::platform
