#!/usr/bin/env bash
# Fetches Debian's lzo2 source package into DIR (default build-win32/lzo-src)
# with apt-get source, using a private source list and state folder built
# from this machine's own apt sources, so the machine's apt setup is left as
# it is. apt checks what it downloads against the archive's signed indexes.
set -euo pipefail
dest=${1:-build-win32/lzo-src}
state="$dest/apt"
rm -rf "$state" && mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial"

# deb-src twins of the machine's deb entries, in either format.
for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$state/parts/$(basename "$file")"
done
: >"$state/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    sed -nE 's/^deb[[:space:]]/deb-src /p' "$file" >>"$state/sources.list"
done

apt_options=(-o "Dir::Etc::SourceList=$(realpath "$state/sources.list")"
    -o "Dir::Etc::SourceParts=$(realpath "$state/parts")"
    -o "Dir::State::Lists=$(realpath "$state/lists")"
    -o "Dir::Cache=$(realpath "$state/cache")"
    -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" -qq update
cd "$dest"
rm -rf lzo2-*/
apt-get "${apt_options[@]}" -qq source lzo2
