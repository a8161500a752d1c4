#!/bin/sh
# The Debian package as `make package` builds it: its contents (dpkg-deb),
# lintian without errors, and an installation into a scratch root that shows
# the folders the maintainer script makes.
#   package_test.sh BUILD_FOLDER
# Exit 77 (skipped) when lintian is missing: `make test` installs it.
set -eu
build=$1
if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is missing: install it (make test does) to check the package" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
deb=$work/out/commontracer_${version}_amd64.deb
[ -f "$deb" ] || { ls "$work/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }

# Contents: the library with its SONAME links, headers, CMake package,
# pkg-config file, every tool with its man page and completion, the overview
# page, copyright and changelog.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
for f in /usr/lib/libcommontracer.so.$version /usr/lib/libcommontracer.so.0 /usr/lib/libcommontracer.so \
         /usr/include/commontracer/commontracer.h /usr/include/commontracer/trace.h \
         /usr/lib/cmake/commontracer/commontracerConfig.cmake \
         /usr/lib/cmake/commontracer/commontracerConfigVersion.cmake \
         /usr/lib/cmake/commontracer/commontracerTargets.cmake /usr/lib/pkgconfig/commontracer.pc \
         /usr/bin/tracectl /usr/bin/traceview /usr/bin/tracefwd /usr/lib/systemd/system/tracefwd.service \
         /usr/share/man/man7/commontracer.7.gz \
         /usr/share/doc/commontracer/copyright /usr/share/doc/commontracer/changelog.gz; do
  grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
for tool in $(sed -n 's|^/usr/bin/||p' "$work/files"); do
  [ -n "$tool" ] || continue
  grep -qx "/usr/share/man/man1/$tool.1.gz" "$work/files" || fail "$tool has no man page"
  grep -qx "/usr/share/bash-completion/completions/$tool" "$work/files" || fail "$tool has no bash completion"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = commontracer ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
case "$(field Depends)" in *libc6*) ;; *) fail "Depends '$(field Depends)' names no libc6" ;; esac
dpkg-deb -e "$deb" "$work/control"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
done

# lintian: no errors (warnings are shown).
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
grep -v 'running with root privileges' "$work/lintian.log" >&2 || true

# A scratch root: unpacked, then the maintainer script run against it.
root=$work/root
dpkg -x "$deb" "$root"
soname=$(objdump -p "$root/usr/lib/libcommontracer.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libcommontracer.so.0 ] || fail "SONAME is '$soname'"
for tool in tracectl traceview tracefwd; do
  out=$("$root/usr/bin/$tool" --version) || fail "$tool --version failed"
  [ "$out" = "$tool $version (commontracer)" ] || fail "$tool --version says '$out'"
done
# A folder the administrator already made keeps its mode.
mkdir -p "$root/etc/vandrel" && chmod 0750 "$root/etc/vandrel"
DPKG_ROOT=$root sh "$work/control/postinst" configure || fail "postinst configure failed"
if getent group commontracer >/dev/null 2>&1; then shared=3775; else shared=1777; fi
for entry in "/var/lib/Vandrel 755" "/var/lib/Vandrel/Automation $shared" \
             "/var/lib/Vandrel/Automation/Logs $shared" "/var/lib/Vandrel/CommonTracer $shared" \
             "/etc/vandrel 750"; do
  folder=${entry% *}
  mode=${entry#* }
  if [ ! -d "$root$folder" ]; then
    fail "postinst made no $folder"
  elif [ "$(stat -c %a "$root$folder")" != "$mode" ]; then
    fail "$folder has mode $(stat -c %a "$root$folder"), not $mode"
  else
    echo "made $folder (mode $mode)"
  fi
done
DPKG_ROOT=$root sh "$work/control/postinst" configure || fail "postinst is not idempotent"
# Purge removes the folders that are empty; what users left stays.
touch "$root/var/lib/Vandrel/CommonTracer/Settings.dat"
DPKG_ROOT=$root sh "$work/control/postrm" purge || fail "postrm purge failed"
[ ! -d "$root/var/lib/Vandrel/Automation" ] || fail "purge left the empty application folder"
[ -f "$root/var/lib/Vandrel/CommonTracer/Settings.dat" ] || fail "purge removed a user's file"

[ "$fails" -eq 0 ] || exit 1
echo "package $deb: contents, lintian and maintainer scripts are right"
