#pragma once

// The /status handler is Server::GetStatus (server.h); its reply is the engine's Status record
// in its JSON form (internal/engine/status.h).
#include "internal/api/server.h"
