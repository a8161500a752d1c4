// The source tree as tracectl walks and shows it: key paths, subtrees,
// level masks and the slots no source leads to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/tracer_config.h"

namespace tracectl {

std::u16string KeyOf(const TRACE_SOURCE& source);
std::u16string NameOf(const TRACE_SOURCE& source);

struct SourceRow {
  TRACE_SOURCE* source;
  std::vector<std::u16string> keys;
  std::uint32_t id;
  std::uint32_t parent_id;
};

// The source and everything below it, parents before children, children in
// list order. Anyone may write the area, so a source met twice (a cycle) is
// not followed again, and an ancestor is never taken as a descendant.
std::vector<SourceRow> Subtree(CCommonTracerConfigEx& config, TRACE_SOURCE* top,
                               const std::vector<std::u16string>& top_keys);

// The source at the key path (the root for no keys), or null.
TRACE_SOURCE* FindByPath(CCommonTracerConfigEx& config, const std::vector<std::u16string>& keys);

// The level letters, and the bits above the six levels as a number.
std::string LevelsText(std::uint32_t mask);

std::uint32_t MaskOf(const TRACE_SOURCE& source);
// Other processes read the mask at any time: one whole 32-bit store.
void SetMask(TRACE_SOURCE& source, std::uint32_t mask);

// "1 source", "3 sources".
std::string Sources(std::uint32_t count);

// The first eight ids, comma-separated.
std::string IdList(const std::vector<std::uint32_t>& ids);
// The start of what is said of an area whose table lost its root.
inline constexpr char kNoRootText[] = "The shared area holds no source tree (its root is missing)";

// The slots in use that no source of the tree leads to, as a sentence.
std::string UnreachableText(const std::vector<std::uint32_t>& ids);

}  // namespace tracectl
