#pragma once

// The records and interfaces of the retrieval path, in one include.

#include "kesto/core/models.hpp"     // IWYU pragma: export
#include "kesto/core/protocols.hpp"  // IWYU pragma: export
