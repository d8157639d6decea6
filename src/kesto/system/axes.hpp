#pragma once

// An axis of a built system: the pipeline that serves it and the name of its collection.
// Pure; safe from several threads as long as the system is not changed meanwhile.

#include <memory>
#include <string>

#include "kesto/core/axis.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::system {

// The pipeline of `axis` in `system`; null when the system was built without one.
const std::shared_ptr<RagPipeline>& axis_pipeline(const KestoSystem& system, Axis axis);

// The collection of `axis`: "<project id>_<environment>_<its collection setting>", as the
// system's settings name it.
std::string axis_collection(const KestoSystem& system, Axis axis);

}  // namespace kesto::system
