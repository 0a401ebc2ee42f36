# shellcheck shell=bash
# Sourced by ./dev after scripts/package.sh, whose package and checks the
# release builds on; it uses ./dev's helpers (windows_setup,
# use_wine_prefix, win_dir, build_web, make_locales) and settings (jobs,
# packages, sudo), and runs nothing until ./dev calls it.

# The release: every artifact built from a clean copy of the commit into
# dist/, with SHA256SUMS, and each checked where a user runs it. Every
# artifact carries the commit's time (SOURCE_DATE_EPOCH, as Debian's tools
# take it), so that the same commit built again gives the same bytes.
release_packages=(zip unzip qemu-user-static file)
# The version of the tree in DIR (default: this one).
project_version() { sed -n 's/^project(corvane VERSION \([0-9.]*\) .*/\1/p' "${1:-.}/CMakeLists.txt"; }
in_git_tree() { [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; }

# The commit's time; in a tree without git (a source tarball), the date of
# debian/changelog's newest entry.
release_epoch() {
    if in_git_tree; then
        git log -1 --format=%ct
    else
        dpkg-parsechangelog -S Timestamp
    fi
}

# A clean copy of the tree in DIR: the commit, or without git the tree less
# what builds leave in it.
release_copy() {
    rm -rf "$1" && mkdir -p "$1"
    if in_git_tree; then
        if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
            echo "the tree has changes not committed: the release is built from $(git rev-parse --short HEAD) without them" >&2
        fi
        git archive --format=tar HEAD | tar -x -C "$1"
    else
        tar -c --exclude='./build*' --exclude=./dist --exclude='./obj-*' --exclude=./web/node_modules . |
            tar -x -C "$1"
    fi
}

# The portable Linux program of ARCH (x86_64 or aarch64, as uname -m names
# them), linked statically and stripped, in corvane-VERSION-linux-ARCH.tar.gz
# beside its build folder, with its manual page, README and licence. tar
# and gzip get fixed order, times, owners and modes, and no name or time of
# their own (gzip -n).
release_portable() {
    local architecture=$1 dir=build-portable-$1 name stage toolchain=() strip=strip
    name=corvane-$(project_version .)-linux-$architecture
    if [ "$architecture" = aarch64 ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-aarch64.cmake")
        strip=aarch64-linux-gnu-strip
    fi
    cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
        -DCORVANE_STATIC=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
    cmake --build "$dir" --parallel "$jobs" --target corvane
    stage="$dir/stage/$name"
    rm -rf "$dir/stage" && mkdir -p "$stage"
    "$strip" -o "$stage/corvane" "$dir/corvane"
    cp "$dir/corvane.1" packaging/linux/README.txt LICENSE "$stage/"
    tar -c -C "$dir/stage" --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 \
        --group=0 --numeric-owner --mode=a+rX,u+w,go-w "$name" | gzip -n -9 >"$dir/$name.tar.gz"
}

# A Windows program and its zip without the suites (and so without LZO),
# in build-win32/ or build-win64/.
release_windows() {
    local dir
    dir=$(win_dir "$1")
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/$(win_toolchain "$1")" \
        -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON -DCORVANE_TESTS=OFF \
        -DCORVANE_BENCH=OFF >/dev/null
    cmake --build "$dir" --parallel "$jobs"
}

# The artifacts' names, for the version of the tree in DIR.
release_artifacts=()
release_names() {
    local version
    version=$(project_version "$1")
    release_artifacts=("corvane_${version}_amd64.deb" "corvane_${version}_arm64.deb"
        corvane-win32.zip corvane-win64.zip "corvane-$version-linux-x86_64.tar.gz"
        "corvane-$version-linux-aarch64.tar.gz" "corvane-$version-web.html" "corvane-$version-web.zip")
}

# Every artifact built from a clean copy of the tree in TREE, copied into
# OUT; the builds' output goes to OUT/../build-NAME.log.
release_build() {
    local tree=$1 out=$2 log version
    log="$(dirname "$out")/build-$(basename "$out").log"
    echo "== building the release in $tree (umask $(umask), LC_ALL=${LC_ALL:-}, TZ=${TZ:-}; log: $log)"
    release_copy "$tree"
    version=$(project_version "$tree")
    rm -rf "$out" && mkdir -p "$out"
    if ! (
        cd "$tree"
        build_dir=build
        package_nocheck=1 package
        package arm64
        release_windows 32
        release_windows 64
        release_portable x86_64
        release_portable aarch64
        build_web
    ) >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "the release's build failed; its whole log is $log" >&2
        return 1
    fi
    cp "$tree/build/corvane_${version}_amd64.deb" "$tree/build-arm64/corvane_${version}_arm64.deb" \
        "$tree/build-win32/corvane-win32.zip" "$tree/build-win64/corvane-win64.zip" \
        "$tree/build-portable-x86_64/corvane-$version-linux-x86_64.tar.gz" \
        "$tree/build-portable-aarch64/corvane-$version-linux-aarch64.tar.gz" "$out/"
    cp "$tree/build-web/page/corvane.html" "$out/corvane-$version-web.html"
    cp "$tree/build-web/page/corvane-web.zip" "$out/corvane-$version-web.zip"
}

# The page's artifacts, the single file and the folder's zip, under the
# page's whole test in headless Chromium.
check_web() {
    local html=$1 zip=$2 page_dir
    page_dir=$(mktemp -d)
    cp "$html" "$page_dir/corvane.html"
    mkdir "$page_dir/site" && unzip -q "$zip" -d "$page_dir/site"
    web_test_setup
    web_test "$page_dir"
    rm -rf "$page_dir"
}

# A portable program in an empty root: a folder holding only the program
# and the sample (and for aarch64 qemu-user, linked statically), entered
# with chroot in a mount namespace of its own, once without /proc (where
# the program names its temporary file itself) and once with it. It must
# pack the sample to REFERENCE, the Debian program's bytes, and unpack it
# again.
check_portable() {
    local archive=$1 architecture=$2 reference=$3 root proc runner=() left expected
    for proc in absent present; do
        root=$(mktemp -d)
        tar -xzf "$archive" -C "$root" --strip-components=1 --wildcards '*/corvane'
        cp examples/sample.bin "$root/"
        if [ "$architecture" = aarch64 ]; then
            cp /usr/bin/qemu-aarch64-static "$root/"
            runner=(/qemu-aarch64-static)
        fi
        file -b "$root/corvane"
        # shellcheck disable=SC2016
        "${sudo[@]}" unshare --mount --fork bash -euc '
            root=$1 proc=$2
            shift 2
            if [ "$proc" = present ]; then
                mkdir "$root/proc"
                mount -t proc proc "$root/proc"
            fi
            chroot "$root" "$@" /corvane -compile /sample.bin -out /packed/sample.sav
            chroot "$root" "$@" /corvane -decompile /packed/sample.sav' \
            - "$root" "$proc" "${runner[@]}"
        cmp "$root/packed/sample.sav" "$reference"
        cmp "$root/output.bin" examples/sample.bin
        # Nothing else left behind, such as a named temporary file.
        left=$(cd "$root" && find . -path ./proc -prune -o -print | sort | tr '\n' ' ')
        expected=$(printf '%s\n' . ./corvane ./output.bin ./packed ./packed/sample.sav ./sample.bin \
            ${runner[@]+".${runner[0]}"} | sort | tr '\n' ' ')
        if [ "$left" != "$expected" ]; then
            echo "the empty root holds $left, not $expected" >&2
            return 1
        fi
        echo "in an empty root with /proc $proc: packed as the Debian program packs, unpacked to the sample"
        rm -rf "$root"
    done
}

# A Windows zip: the program's headers and version resource, the zip's
# bytes (as the build's own tests check them), and the program and its
# drop targets unzipped and run under wine on the sample, packing it to
# REFERENCE.
check_windows_zip() {
    local bits=$1 zip=$2 tree=$3 reference=$4 dir work cet
    dir="$tree/$(win_dir "$bits")"
    cet=$(sed -n 's/^CORVANE_LINKER_CETCOMPAT:INTERNAL=//p' "$dir/CMakeCache.txt")
    cmake -DOBJDUMP="$(win_host "$bits")-objdump" -DWINDRES="$(win_host "$bits")-windres" \
        -DPROGRAM="$dir/corvane.exe" -DMAP="$dir/corvane.map" -DBITS="$bits" \
        -DVERSION="$(project_version "$tree")" -DHARDENED=ON \
        -DCETCOMPAT="${cet:-OFF}" -P "$tree/cmake/check-windows-program.cmake"
    work=$(mktemp -d)
    cmake -DZIP="$zip" -DPROGRAM="$dir/corvane.exe" -DSOURCE="$tree" -DWORK="$work/zip" \
        -P "$tree/cmake/check-windows-zip.cmake"
    cp examples/sample.bin "$work/zip/"
    # The prefix of the Windows tests, made here in a fresh clone.
    mkdir -p "$(win_dir "$bits")"
    (
        use_wine_prefix "$bits"
        cd "$work/zip"
        $(win_runner "$bits") ./corvane.exe -compile sample.bin -out packed/sample.sav
        $(win_runner "$bits") ./corvane.exe -decompile packed/sample.sav
        cmp packed/sample.sav "$reference"
        cmp output.bin sample.bin
        # The drop targets: the save unpacked beside it and packed back.
        $(win_runner "$bits") ./unpack.exe packed/sample.sav </dev/null
        cmp packed/sample.sav.bin sample.bin
        rm packed/sample.sav
        $(win_runner "$bits") ./pack.exe packed/sample.sav.bin </dev/null
        cmp packed/sample.sav "$reference"
    )
    rm -rf "$work"
    echo "win$bits: the zip's corvane.exe packed as the Debian program packs and unpacked the sample under wine," \
        "and its unpack.exe and pack.exe did the same"
}

# Runs one artifact's check with its output in LOG and its exit status in
# check_status; a failed check is told with the end of its log and leaves
# the others to run. It is called on its own, never in a condition: there
# bash would ignore set -e in the check and every failed step in it.
check_status=0
release_check_one() {
    local log=$1
    shift
    set +e
    (
        set -e
        "$@"
    ) >"$log" 2>&1
    check_status=$?
    set -e
    if [ "$check_status" -ne 0 ]; then
        tail -n 40 "$log"
        echo "check failed: $*; its whole log is $log" >&2
    fi
}

# ./dev release: the artifacts in dist/, SHA256SUMS, every check, a table.
release() {
    windows_setup
    install_missing "${package_packages[@]}" lintian devscripts man-db qemu-user \
        "${cross_packages[@]}" "${release_packages[@]}" "${web_packages[@]}" chromium
    add_architecture arm64
    make_locales
    local work=build-release version deb_root reference artifact check failed=0 tree
    SOURCE_DATE_EPOCH=$(release_epoch)
    export SOURCE_DATE_EPOCH
    echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH"))"
    mkdir -p "$work"
    tree="$PWD/$work/first/corvane"
    (umask 022 && LC_ALL=C.UTF-8 TZ=UTC release_build "$tree" "$PWD/$work/dist")
    version=$(project_version "$tree")
    release_names "$tree"
    rm -rf dist && mkdir dist
    for artifact in "${release_artifacts[@]}"; do
        cp "$work/dist/$artifact" dist/
    done
    (cd dist && sha256sum "${release_artifacts[@]}" >SHA256SUMS)
    # What every portable and Windows program must write: the sample as the
    # Debian package's program packs it.
    deb_root="$work/deb-root"
    rm -rf "$deb_root" && dpkg-deb -x "dist/corvane_${version}_amd64.deb" "$deb_root"
    reference="$PWD/$work/reference.sav"
    # Its "compiling" line is not one of the release's own lines.
    "$deb_root/usr/bin/corvane" -compile examples/sample.bin -out "$reference" 2>/dev/null
    declare -A passed
    for artifact in "${release_artifacts[@]}"; do
        case "$artifact" in
        *_amd64.deb) check=(check_package "dist/$artifact" "$(ls "$tree"/build/debian/corvane_*.changes)") ;;
        *_arm64.deb)
            check=(check_cross_package arm64 "dist/$artifact"
                "$(ls "$tree"/build-arm64/debian/corvane_*_arm64.changes)")
            ;;
        *-win32.zip) check=(check_windows_zip 32 "$PWD/dist/$artifact" "$tree" "$reference") ;;
        *-win64.zip) check=(check_windows_zip 64 "$PWD/dist/$artifact" "$tree" "$reference") ;;
        *-x86_64.tar.gz) check=(check_portable "dist/$artifact" x86_64 "$reference") ;;
        *-aarch64.tar.gz) check=(check_portable "dist/$artifact" aarch64 "$reference") ;;
        *-web.html) check=(check_web "dist/$artifact" "dist/${artifact%.html}.zip") ;;
        *-web.zip) check=(unzip -t "dist/$artifact") ;;
        esac
        echo "== checking $artifact ($work/check-$artifact.log)"
        release_check_one "$work/check-$artifact.log" "${check[@]}"
        if [ "$check_status" -eq 0 ]; then
            passed[$artifact]=passed
        else
            passed[$artifact]=FAILED
            failed=1
        fi
    done
    (cd dist && sha256sum --quiet -c SHA256SUMS)
    echo
    echo "release $version in dist/ ($(nproc) cores; built with CORVANE_JOBS=$jobs)"
    printf '%-36s %10s  %-64s  %s\n' artifact bytes sha256 check
    for artifact in "${release_artifacts[@]}"; do
        printf '%-36s %10s  %-64s  %s\n' "$artifact" "$(stat -c %s "dist/$artifact")" \
            "$(sha256sum "dist/$artifact" | cut -d' ' -f1)" "${passed[$artifact]}"
    done
    return $failed
}

# ./dev release --check-reproducible: the release as above, then everything
# built again from the same commit in another folder, later, with another
# umask, locale and time zone, and each artifact compared byte for byte
# with dist/, and so are the programs in the zips and the portable archives.
check_reproducible() {
    release
    local second version
    version=$(project_version build-release/first/corvane)
    second=$(mktemp -d "${TMPDIR:-/tmp}/corvane-second-build.XXXXXX")
    (umask 077 && LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8 TZ=Asia/Tokyo \
        release_build "$second/another/folder/corvane-$version" "$second/dist")
    echo
    echo "the same commit built twice: $PWD/build-release/first/corvane and $second/another/folder/corvane-$version"
    if compare_releases dist "$second/dist"; then
        rm -rf "$second"
        echo "reproducible: every artifact and the program in each has the same bytes in both builds"
    else
        echo "not reproducible: the second build is kept in $second" >&2
        return 1
    fi
}

# Compares the artifacts of two builds (release_artifacts, in FIRST and
# SECOND) byte for byte, and the program inside each on its own, which
# tells a difference of the program from one of its archive.
compare_releases() {
    local first=$1 second=$2 artifact member extract one two failed=0
    for artifact in "${release_artifacts[@]}"; do
        if cmp -s "$first/$artifact" "$second/$artifact"; then
            echo "same bytes: $artifact"
        else
            echo "DIFFERENT: $artifact" >&2
            failed=1
        fi
        case "$artifact" in
        *-web.html) continue ;;
        *-web.zip) member=corvane-worker.js extract=(unzip -p) ;;
        *.zip) member=corvane.exe extract=(unzip -p) ;;
        *.tar.gz) member="${artifact%.tar.gz}/corvane" extract=(tar -xzOf) ;;
        *.deb) member=./usr/bin/corvane extract=(deb_member) ;;
        esac
        if ! one=$("${extract[@]}" "$first/$artifact" "$member" | sha256sum) ||
            ! two=$("${extract[@]}" "$second/$artifact" "$member" | sha256sum); then
            echo "cannot read $member in $artifact" >&2
            failed=1
        elif [ "$one" = "$two" ]; then
            echo "same bytes: $member in $artifact"
        else
            echo "DIFFERENT: $member in $artifact" >&2
            failed=1
        fi
    done
    return $failed
}
deb_member() { dpkg-deb --fsys-tarfile "$1" | tar -xO "$2"; }
