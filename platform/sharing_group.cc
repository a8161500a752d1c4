#include "platform/sharing_group.h"

#include <grp.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"

namespace platform {

long SharingGroup() {
  const std::string root = Root();
  if (root.empty()) {
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r("commontracer", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      return static_cast<long>(found->gr_gid);
    }
    return -1;
  }
  FILE* file = fopen(UnderRoot("/etc/group").c_str(), "re");
  if (file == nullptr) return -1;
  long gid = -1;
  char line[1024];
  while (gid < 0 && fgets(line, sizeof line, file) != nullptr) {
    unsigned long value = 0;
    char name[64];
    if (sscanf(line, "%63[^:]:%*[^:]:%lu:", name, &value) == 2 && std::string(name) == "commontracer") {
      gid = static_cast<long>(value);
    }
  }
  fclose(file);
  return gid;
}

}  // namespace platform
