// The tests' way to act between the writing of a store's new text and its
// replacing the store, where a concurrent change must wait its turn.
#pragma once

#include <functional>
#include <utility>

#include "platform/registry_store.h"

namespace platform {

class RegistryStoreTestHelper {
 public:
  static void SetBeforeReplaceHook(std::function<void()> hook) {
    RegistryStore::SetBeforeReplaceHook(std::move(hook));
  }
};

}  // namespace platform
