/*
 * Lists the sources of the shared area or, when there is none, of the stored tree, as JSON or as a
 * table. RunSources opens a target for looking only, flattens the tree with Subtree and asks the
 * configuration for the slot counts and the unreachable slots. Both forms of output draw on these
 * same results; the table form first explains where the tree comes from and whether it can be
 * used.
 */
#include "tools/tracectl/sources_command.h"

#include <cstdint>
#include <string>
#include <vector>

#include "config/tracer_config.h"
#include "tools/tracectl/command_support.h"
#include "tools/tracectl/json.h"
#include "tools/tracectl/source_tree.h"
#include "tools/tracectl/stored_config.h"
#include "tools/tracectl/table.h"
#include "tools/tracectl/target.h"
#include "tools/tracectl/values.h"

namespace tracectl {

int RunSources(const Request& request, Output* output) {
  Target target(/*look_only=*/true);
  bool shared = target.OpenShared();
  StoredTree stored = InspectStoredTree(target.config());
  const ConfigFile* file = stored.Used();
  // OpenStored is tried only without a shared area, so a live tree is preferred over the stored
  // one.
  if (!shared && !target.OpenStored()) {
    return Fail(output, NoAreaText() + ", and without an application folder there is no stored tree.");
  }
  CCommonTracerConfigEx& config = target.config();
  // An empty key list marks the root: its row has no keys, while each row below it has at least
  // one. The JSON part relies on this to tell the root apart.
  std::vector<SourceRow> rows = Subtree(config, config.GetRootSource(), {});
  std::uint32_t used = 0, free = 0;
  config.GetSourceCounts(used, free);
  const std::vector<std::uint32_t> unreachable = config.GetUnreachableSources();

  if (request.json) {
    JsonWriter json;
    json.BeginObject();
    AreaJson(json, target);
    // A stored file that cannot be used gives "none" here, yet its path still appears as "file".
    // With a shared area the path is left empty, even if a stored file exists.
    json.Member("tree_from", shared ? "shared area" : file != nullptr && file->valid ? "file" : "none");
    PathJson(json, "file", shared || file == nullptr ? std::string() : file->path);
    json.Member("used", used).Member("free", free);
    json.Key("sources").BeginArray();
    for (const SourceRow& row : rows) {
      // The mask is read once, so "levels" and "mask" of one row agree even if another process
      // changes it meanwhile. Bits beyond the known levels show up only in the number.
      std::uint32_t mask = MaskOf(*row.source);
      json.BeginObject()
          .Member("path", row.keys.empty() ? std::string() : KeyPathText(row.keys))
          .Member("key", U8(KeyOf(*row.source)))
          .Member("name", U8(NameOf(*row.source)))
          .Member("levels", LevelLetters(mask))
          .Member("mask", mask)
          .Member("id", row.id);
      // The root has no parent, so null is written in place of an id that could be mistaken for a
      // real slot.
      if (row.keys.empty()) {
        json.Key("parent").Null();
      } else {
        json.Member("parent", row.parent_id);
      }
      json.EndObject();
    }
    json.EndArray();
    json.Key("unreachable").BeginArray();
    for (std::uint32_t id : unreachable) json.Number(id);
    json.EndArray();
    json.EndObject();
    output->out += json.Text();
    return kExitOk;
  }

  // The cases go from live to stored, and file is checked for null before its valid flag is read.
  if (shared) {
    Say(output, "Source tree of " + AreaText(target) + " (running processes use it):");
  } else if (file == nullptr) {
    Say(output,
        "No traced process is running, so there is no shared area, and there is no stored "
        "tree: the next process starts with the root alone.");
  } else if (!file->valid) {
    Say(output, "No traced process is running, so there is no shared area. The stored tree " +
                    Show(file->path) + " cannot be used (" + file->problem +
                    "): the next process starts with the root alone.");
  } else {
    Say(output,
        "No traced process is running, so there is no shared area. The stored tree, which the "
        "next process loads (" +
            Show(file->path) + "):");
  }
  Table table({"Key path", "Name", "Levels", "Id"},
              {Table::Align::kLeft, Table::Align::kLeft, Table::Align::kLeft, Table::Align::kRight});
  for (const SourceRow& row : rows) {
    table.AddRow({KeyPathText(row.keys), U8(NameOf(*row.source)), LevelsText(MaskOf(*row.source)),
                  std::to_string(row.id)});
  }
  output->out += table.Render();
  // The counts come from the configuration and not from the rows, so they need not match the
  // number of lines listed when slots are unreachable.
  Say(output, Sources(used) + " used, " + std::to_string(free) + " free.");
  if (!unreachable.empty()) Say(output, "! " + UnreachableText(unreachable));
  return kExitOk;
}

}  // namespace tracectl
