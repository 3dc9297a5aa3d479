# scripts/debian-source.sh: sourced by scripts/win64-deps and scripts/native-deps, which
# build libraries from Debian's source packages into a cache outside the clone. The
# caller sets `cache` (the cache folder), `tag` (its name in messages) and `pins`
# (package, pinned version, recipe revision) and defines build_<package> <source dir>
# for each pinned package, then calls build_pins.

# A private apt configuration that only knows the source archives: the system's own
# lists and sources stay untouched.
aptdir=$cache/apt
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$aptdir/sources"
          -o "Dir::State::Lists=$aptdir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
          -o APT::Sandbox::User=root)
apt_ready=0
apt_prepare() {
  [ "$apt_ready" = 1 ] && return 0
  mkdir -p "$aptdir/sources" "$aptdir/lists/partial"
  local src
  for src in /etc/apt/sources.list.d/*.sources; do
    [ -e "$src" ] || continue
    sed -n '/^Types:/,$p' "$src" | sed 's/^Types:.*$/Types: deb-src/' >"$aptdir/sources/$(basename "$src")"
  done
  if [ -s /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$aptdir/sources/main.list"
  fi
  apt-get "${apt_opts[@]}" -qq update
  apt_ready=1
}

# fetch <package> <pinned version>: unpacks the source (patches applied) into
# $cache/src/<package>/ and prints the unpacked folder. When the pinned version cannot be
# had, the other versions the archive lists are tried, newest first (a listed security
# update can still be missing from the pool).
fetch() {
  local pkg=$1 pin=$2 dir=$cache/src/$1 version
  apt_prepare >&2
  local others
  others=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -u |
           grep -vxF "$pin" | sort -r -V || true)
  for version in "$pin" $others; do
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source "$pkg=$version" >/dev/null 2>&1); then
      [ "$version" = "$pin" ] || echo "$tag: $pkg $pin is not served; took $version" >&2
      find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
      return 0
    fi
  done
  echo "$tag: no version of the source package $pkg could be fetched" >&2
  return 1
}

# build_pins: builds each pinned package not built yet (by its stamp), each recipe in the
# background so that errexit holds inside it, with its output in $cache/logs/<package>.log.
build_pins() {
  mkdir -p "$cache/stamps" "$cache/src" "$cache/logs"
  local entry pkg pin rev stamp start dir log
  for entry in "${pins[@]}"; do
    read -r pkg pin rev <<<"$entry"
    stamp=$cache/stamps/$pkg-$pin-r$rev
    [ -e "$stamp" ] && continue
    echo "$tag: building $pkg (pinned $pin)" >&2
    start=$(date +%s)
    dir=$(fetch "$pkg" "$pin") || exit 1
    log=$cache/logs/$pkg.log
    # In the background so that errexit holds inside the recipe.
    ( set -e; "build_$pkg" "$dir" ) >"$log" 2>&1 &
    if ! wait $!; then
      echo "$tag: building $pkg failed; the last lines of $log:" >&2
      tail -n 30 "$log" >&2
      exit 1
    fi
    basename "$dir" >"$stamp"
    rm -rf "$cache/src/$pkg"
    echo "$tag: $pkg ($(cat "$stamp")) built in $(( $(date +%s) - start )) s" >&2
  done
}
