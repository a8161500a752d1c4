// The group that shares tracing: a group named "commontracer", when the
// machine has one (the practice of a tracing group). Its members alone then
// share the Global objects and the folders every tracing account writes into.
#pragma once

namespace platform {

// Its id, or -1 when the machine has no such group. Under a root, the
// root's /etc/group says, as for every machine-wide path.
long SharingGroup();

}  // namespace platform
