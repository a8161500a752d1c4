/*
 * Walks the source tree of a configuration and turns its sources, level masks and slot ids into
 * values and texts for the commands. Subtree flattens the linked child lists into rows that carry
 * the key path built on the way down, while FindByPath goes the other way, from a key path to a
 * source. The links and masks lie in memory that other processes can change, so the walk marks the
 * slots it has seen and masks are read and written atomically.
 */
#include "tools/tracectl/source_tree.h"

#include <atomic>
#include <cstdio>

#include "support/text.h"
#include "tools/tracectl/values.h"

namespace tracectl {

// The array size bounds the length, so a key that fills the whole field without a closing zero is
// not read past its end. NameOf does the same for the name.
std::u16string KeyOf(const TRACE_SOURCE& source) {
  return std::u16string(source.szKey, support::BoundedLength(source.szKey, std::size(source.szKey)));
}
std::u16string NameOf(const TRACE_SOURCE& source) {
  return std::u16string(source.szName, support::BoundedLength(source.szName, std::size(source.szName)));
}

// A depth-first walk with its own stack instead of recursion. If A has the children B and C, and B
// has the child D, the rows come out as A, B, D, C. A missing table or a null top gives no rows.
std::vector<SourceRow> Subtree(CCommonTracerConfigEx& config, TRACE_SOURCE* top,
                               const std::vector<std::u16string>& top_keys) {
  std::vector<SourceRow> rows;
  CCommonAllocationTable* table = config.GetSourceTable();
  if (table == nullptr || top == nullptr) return rows;
  // Marked when first queued, so every source is taken at most once.
  std::vector<bool> queued(kTraceSourceCount, false);
  struct Pending {
    // The parent id is that of the source whose child list led here; only for top is it taken from
    // the source's own parent link.
    TRACE_SOURCE* source;
    std::vector<std::u16string> keys;
    std::uint32_t parent_id;
  };
  std::uint32_t top_id = table->GetIndex(top);
  queued[top_id] = true;
  for (TRACE_SOURCE* up = top->GetParent(); up != nullptr; up = up->GetParent()) {
    std::uint32_t up_id = table->GetIndex(up);
    // An ancestor met twice means the parent links form a ring; without this stop the loop would
    // not end.
    if (queued[up_id]) break;
    queued[up_id] = true;
  }
  std::vector<Pending> stack = {{top, top_keys, table->GetIndex(top->GetParent())}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    std::uint32_t id = table->GetIndex(item.source);
    rows.push_back({item.source, item.keys, id, item.parent_id});
    std::vector<Pending> children;
    for (TRACE_SOURCE* child = item.source->GetChild(nullptr); child != nullptr;
         child = child->GetNextSibling()) {
      std::uint32_t child_id = table->GetIndex(child);
      // A source already marked ends this sibling list, because following its links again could go
      // round for ever.
      if (queued[child_id]) break;
      queued[child_id] = true;
      std::vector<std::u16string> keys = item.keys;
      keys.push_back(KeyOf(*child));
      children.push_back({child, std::move(keys), id});
    }
    // Pushed in reverse, so the first child lies on top of the stack and is taken next, which
    // keeps list order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return rows;
}

TRACE_SOURCE* FindByPath(CCommonTracerConfigEx& config, const std::vector<std::u16string>& keys) {
  TRACE_SOURCE* current = config.GetRootSource();
  for (const std::u16string& key : keys) {
    // Checked before each step, so a missing root or an unknown key anywhere in the path gives
    // null and the remaining keys are not looked up.
    if (current == nullptr) return nullptr;
    current = current->FindChild(key.c_str());
  }
  return current;
}

std::string LevelsText(std::uint32_t mask) {
  std::string text = LevelLetters(mask);
  if (mask & ~kAllLevels) {
    char extra[16];
    // The longest text is " +0x" with eight hex digits and the closing zero, 13 bytes, so the
    // buffer holds it.
    std::snprintf(extra, sizeof extra, " +0x%X", mask & ~kAllLevels);
    text += extra;
  }
  return text;
}

std::uint32_t MaskOf(const TRACE_SOURCE& source) {
  // Relaxed order is enough to get a whole value; it promises nothing about other fields written
  // around the same time.
  return std::atomic_ref<const std::uint32_t>(source.dwLevelMask).load(std::memory_order_relaxed);
}
void SetMask(TRACE_SOURCE& source, std::uint32_t mask) {
  std::atomic_ref<std::uint32_t>(source.dwLevelMask).store(mask, std::memory_order_relaxed);
}

std::string Sources(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " source" : " sources");
}

std::string IdList(const std::vector<std::uint32_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Nine ids give the first eight and then ", ..."; exactly eight end without the dots.
    if (i == 8) return text + ", ...";
    text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  return text;
}

// The callers pass a list that is not empty. One id gives "1 slot is ... leads to it (id 5)", two
// give "2 slots are ... leads to them (ids 5, 9)".
std::string UnreachableText(const std::vector<std::uint32_t>& ids) {
  return std::to_string(ids.size()) + (ids.size() == 1 ? " slot is" : " slots are") +
         " in use, but no source of the tree leads to " + (ids.size() == 1 ? "it" : "them") + " (id" +
         (ids.size() == 1 ? " " : "s ") + IdList(ids) +
         "): no lookup finds them, yet they take room. 'tracectl repair' releases them.";
}

}  // namespace tracectl
