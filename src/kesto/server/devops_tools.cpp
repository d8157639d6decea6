// The three DevOps write-back tools: a comment, a state change and a child task on the board,
// each through a gated writer built for the one call, so the settings' mode and the
// environment's token are read afresh every time.

#include <filesystem>
#include <string>

#include "kesto/server/session.hpp"
#include "kesto/server/tool_declarations.hpp"
#include "kesto/sources/devops_writeback.hpp"

namespace kesto::server {

namespace {

using mcp::ToolArguments;

const char* const kAdminRequired = "DevOps write-back requires an admin credential.";

// Runs `write` on a writer set up from the settings and the call's `source`; the writer's
// result map unchanged, or {"error": "<tool> failed: <reason>"}.
template <typename Write>
Value with_writer(const char* tool, const ToolArguments& args, const CallContext& context, ServerState& state,
                  Write write) {
  if (!context.admin()) return Value{{"error", kAdminRequired}};
  auto settings = state.settings();
  if (!settings) return Value{{"error", "server not initialized"}};
  sources::devops::DevopsWriter writer;
  writer.mode = settings->devops_write;
  writer.source = args.text("source");
  writer.pending_dir = std::filesystem::path(settings->persist_dir) / "devops_write" / "pending";
  writer.workspace_project = state.runtime_override("KESTO_PROJECT");
  try {
    return write(writer);
  } catch (const std::exception& failed) {
    return Value{{"error", std::string(tool) + " failed: " + failed.what()}};
  }
}

Value devops_add_comment(const ToolArguments& args, const CallContext& context, ServerState& state) {
  return with_writer("devops_add_comment", args, context, state, [&](const sources::devops::DevopsWriter& writer) {
    return writer.add_comment(args.text("work_item_id"), args.text("text"), args.boolean("confirm"));
  });
}

Value devops_update_state(const ToolArguments& args, const CallContext& context, ServerState& state) {
  return with_writer("devops_update_state", args, context, state, [&](const sources::devops::DevopsWriter& writer) {
    return writer.update_state(args.text("work_item_id"), args.text("new_state"), args.boolean("confirm"));
  });
}

Value devops_create_task(const ToolArguments& args, const CallContext& context, ServerState& state) {
  return with_writer("devops_create_task", args, context, state, [&](const sources::devops::DevopsWriter& writer) {
    return writer.create_task(args.text("parent_id"), args.text("title"), args.text("description"),
                              args.boolean("confirm"));
  });
}

}  // namespace

using namespace params;

ToolDeclaration devops_add_comment_tool() {
  return {"devops_add_comment",
          "Admin, gated write-back: add a comment to a work item. Nothing is written unless the server's "
          "`devops_write` mode is \"direct\" and `confirm` is true (otherwise a preview, and in mode "
          "\"staged\" also a pending record). The comment is stamped with the provenance marker "
          "\"[kesto:<source>]\", which also deduplicates re-runs; `source` names the origin (letters, digits, "
          "\".\", \"_\" and \"-\", at most 64). Never assigns an owner.",
          {text("work_item_id"), text("text"), text_default("source", "manual"), flag("confirm", false)},
          devops_add_comment};
}

ToolDeclaration devops_update_state_tool() {
  return {"devops_update_state",
          "Admin, gated write-back: move a work item to `new_state` (the verbatim DevOps state). The same two "
          "gates as `devops_add_comment`; nothing happens when the item is already in that state.",
          {text("work_item_id"), text("new_state"), text_default("source", "manual"), flag("confirm", false)},
          devops_update_state};
}

ToolDeclaration devops_create_task_tool() {
  return {"devops_create_task",
          "Admin, gated write-back: create a child Task under a backlog item or bug. The same two gates as "
          "`devops_add_comment`; deduplicated when the parent already has a Task with this title. The task "
          "description carries the provenance marker. Never assigns an owner.",
          {text("parent_id"), text("title"), text_default("description", ""), text_default("source", "manual"),
           flag("confirm", false)},
          devops_create_task};
}

}  // namespace kesto::server
