// Tools that clients list although the subsystem behind them is not part of this build yet:
// the DevOps write-back. Each is declared like any other
// tool, and its body answers a tool error naming it.

#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/server/tool_declarations.hpp"

namespace kesto::server {

namespace {

ToolDeclaration pending(std::string name, std::string description, std::vector<mcp::Param> parameters) {
  ToolBody body = [name](const mcp::ToolArguments&, const mcp::RequestContext&, ServerState&) -> Value {
    throw NotImplementedError(missing_body_message(name));
  };
  return {std::move(name), std::move(description), std::move(parameters), std::move(body)};
}

}  // namespace

using namespace params;

ToolDeclaration devops_add_comment_tool() {
  return pending("devops_add_comment",
                 "Admin, gated write-back: add a comment to a work item. Nothing is written unless the server's "
                 "`devops_write` mode is \"direct\" and `confirm` is true (otherwise a preview, and in mode "
                 "\"staged\" also a pending record). The comment is stamped with the provenance marker "
                 "\"[kesto:<source>]\", which also deduplicates re-runs; `source` names the origin. Never assigns an "
                 "owner.",
                 {text("work_item_id"), text("text"), text_default("source", "manual"), flag("confirm", false)});
}

ToolDeclaration devops_update_state_tool() {
  return pending("devops_update_state",
                 "Admin, gated write-back: move a work item to `new_state` (the verbatim DevOps state). The same two "
                 "gates as `devops_add_comment`; nothing happens when the item is already in that state.",
                 {text("work_item_id"), text("new_state"), text_default("source", "manual"), flag("confirm", false)});
}

ToolDeclaration devops_create_task_tool() {
  return pending("devops_create_task",
                 "Admin, gated write-back: create a child Task under a backlog item or bug. The same two gates as "
                 "`devops_add_comment`; deduplicated when the parent already has a Task with this title. The task "
                 "description carries the provenance marker. Never assigns an owner.",
                 {text("parent_id"), text("title"), text_default("description", ""), text_default("source", "manual"),
                  flag("confirm", false)});
}

}  // namespace kesto::server
