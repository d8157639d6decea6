#include "kesto/system/axes.hpp"

namespace kesto::system {

const std::shared_ptr<RagPipeline>& axis_pipeline(const KestoSystem& system, Axis axis) {
  switch (axis) {
    case Axis::specs:
      return system.specs;
    case Axis::bugs:
      return system.bugs;
    case Axis::devops:
      return system.devops;
    case Axis::code:
      break;
  }
  return system.code;
}

std::string axis_collection(const KestoSystem& system, Axis axis) {
  return system.effective_prefix() + "_" + system.settings.*collection_member(axis);
}

}  // namespace kesto::system
