# shellcheck shell=bash
# The Debian package: built in a copy of the tree, cross-built, built in a
# clean chroot as Debian's builders build it, and checked. Sourced by
# ./dev, whose helpers (install_missing, add_architecture, cross_runner)
# and settings (jobs, build_dir, packages, sudo) it uses; it runs nothing
# until ./dev calls it.

# The Debian package, built by dpkg-buildpackage from debian/ in a copy of
# the tree (build/debian/), so that neither the tree nor its parent folder
# gets the build's files; the package is build/corvane_VERSION_ARCH.deb.
# With an architecture, the package cross-built for it without its checks
# (the cross and nocheck profiles) in build-ARCH/debian/, the package
# build-ARCH/corvane_VERSION_ARCH.deb.
package_packages=(debhelper dpkg-dev fakeroot)
package() {
    local architecture=${1:-} out=$build_dir options="parallel=$jobs terse" arguments=(-us -uc -b)
    if [ -n "$architecture" ]; then
        out=build-$architecture
        options+=" nocheck"
        arguments+=(-a "$architecture" "--build-profiles=cross,nocheck")
        # dpkg-shlibdeps reads the Depends off the target's own C and C++
        # libraries, installed beside this machine's (multiarch).
        add_architecture "$architecture"
        install_missing cmake "${package_packages[@]}" "crossbuild-essential-$architecture" \
            "libc6:$architecture" "libgcc-s1:$architecture" "libstdc++6:$architecture"
    else
        install_missing "${packages[@]}" "${package_packages[@]}"
    fi
    # A release's package is built without its suite, which CI's package
    # test runs; nocheck as an option alone changes none of its bytes.
    if [ -n "${package_nocheck:-}" ]; then
        options+=" nocheck"
    fi
    local work="$out/debian"
    rm -rf "$work" && mkdir -p "$work/corvane"
    tar -c --exclude='./build*' --exclude=./dist --exclude=./.git --exclude='./obj-*' --exclude=./debian/corvane \
        --exclude=./web/node_modules --exclude=./debian/.debhelper --exclude=./debian/files --exclude='./debian/*.substvars' \
        --exclude='./debian/*debhelper*' . | tar -x -C "$work/corvane"
    echo "building the Debian package in $work (its log: $work/build.log)"
    if ! (cd "$work/corvane" && DEB_BUILD_OPTIONS="$options" \
        dpkg-buildpackage "${arguments[@]}" >../build.log 2>&1); then
        tail -n 80 "$work/build.log"
        echo "dpkg-buildpackage failed; the whole log is $work/build.log" >&2
        return 1
    fi
    rm -f "$out"/corvane_*.deb
    cp "$work"/corvane_*.deb "$out/"
    grep -E '^[0-9]+% tests passed|tests failed' "$work/build.log" || true
    ls "$out"/corvane_*.deb
}

# hardening-check on a program: every line must say yes. It tells
# stack-clash protection only by the probing loop of a frame larger than
# a few pages, which the program has none of; there the probes of its
# frames of one to a few pages (a page subtracted from the stack pointer,
# then touched) show the protection instead.
check_hardening() {
    local report probes
    report=$(hardening-check "$1") || true
    echo "$report"
    if grep -q '^ Stack clash protection: unknown' <<<"$report"; then
        probes=$(objdump -d --no-show-raw-insn -M intel "$1" | grep -A1 -E 'sub +rsp,0x1000$' |
            grep -cE 'or +QWORD PTR \[rsp\],0x0$' || true)
        if [ "${probes:-0}" -gt 0 ]; then
            report=$(grep -v '^ Stack clash protection: unknown' <<<"$report")
            echo "stack clash protection: yes, by the probes of its frames ($probes, objdump)"
        fi
    fi
    if grep -v -e ':$' -e ': yes$' -e ': yes (some protected functions found)$' <<<"$report"; then
        echo "hardening-check: the lines above are not yes" >&2
        return 1
    fi
}

# The program holds gcc's C++ runtime, linked in: the package must name
# that source in Built-Using, and must not depend on the shared runtime.
check_built_using() {
    if ! dpkg-deb --field "$1" Built-Using | grep -qE '^gcc-[0-9]+(-cross)? \(= [^)]+\)$'; then
        echo "$1 does not name gcc's runtime in Built-Using" >&2
        return 1
    fi
    if dpkg-deb --field "$1" Depends | grep -qE 'libstdc\+\+|libgcc-s'; then
        echo "$1 depends on the shared C++ runtime, which the program links in" >&2
        return 1
    fi
}

# The package built as Debian's builders (pbuilder, sbuild) build it: the
# source package made by dpkg-source, then built in a clean Debian 12
# chroot made by mmdebstrap from the archive apt is configured with, by
# an unprivileged user, the whole suite run there (its tests that need
# root skip); the package installed in that chroot and run on the sample.
# The chroot, with the build's dependencies, is kept in build-chroot/ as a
# tarball named after debian/control, so that the next build unpacks it
# rather than making it again. The source package, the .deb and its
# .changes are left in build-chroot/out/.
chroot_suite=bookworm
package_chroot() {
    install_missing mmdebstrap dpkg-dev lintian
    local work=build-chroot version tarball root mirrors=() started
    started=$(date +%s)
    version=$(dpkg-parsechangelog -S Version)
    rm -rf "$work/out" && mkdir -p "$work/out/corvane-$version"
    # Not the page's test tools (./dev web-test installs them in the tree):
    # a source package holds no code that is not its own source.
    tar -c --exclude='./build*' --exclude=./dist --exclude=./.git --exclude='./obj-*' \
        --exclude=./web/node_modules . | tar -x -C "$work/out/corvane-$version"
    (cd "$work/out" && dpkg-source -b "corvane-$version" >/dev/null && rm -rf "corvane-$version")
    echo "source package: $work/out/corvane_$version.dsc"
    tarball="$work/$chroot_suite-$(sha256sum debian/control | cut -c1-12).tar"
    if [ ! -f "$tarball" ]; then
        rm -f "$work/$chroot_suite"-*.tar
        # The archive this machine's apt reads, its security updates too.
        mapfile -t mirrors < <(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) main' \
            'Created-By: Packages' | grep -E " $chroot_suite(-updates|-security)? main\$" | sort -u)
        echo "making the $chroot_suite chroot $tarball from ${mirrors[*]}"
        "${sudo[@]}" mmdebstrap --quiet --variant=buildd --include=fakeroot \
            --customize-hook="copy-in $work/out/corvane_$version.dsc /tmp" \
            --customize-hook='chroot "$1" apt-get build-dep -y -qq /tmp/corvane_'"$version"'.dsc >/dev/null' \
            --customize-hook='chroot "$1" useradd --create-home builder' \
            "$chroot_suite" "$tarball" "${mirrors[@]}"
    fi
    root=$(mktemp -d "$PWD/$work/root.XXXXXX")
    "${sudo[@]}" tar -xf "$tarball" -C "$root"
    "${sudo[@]}" mkdir "$root/build"
    "${sudo[@]}" cp "$work/out/corvane_$version.dsc" "$work/out/corvane_$version.tar.xz" \
        examples/sample.bin "$root/build/"
    echo "building the package in the chroot $root (its log: $work/out/build.log)"
    # In a mount namespace of its own, which takes the chroot's mounts with
    # it as it ends; /dev is this machine's, as pbuilder's is.
    # shellcheck disable=SC2016
    if ! "${sudo[@]}" unshare --mount --propagation private --fork bash -euc '
        root=$1 version=$2 jobs=$3
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --rbind /dev "$root/dev"
        chroot "$root" chown -R builder: /build
        chroot "$root" runuser -u builder -- env -i PATH=/usr/bin:/bin HOME=/home/builder \
            LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="parallel=$jobs terse" sh -euc "
            cd /build && dpkg-source -x corvane_$version.dsc >/dev/null && cd corvane-$version &&
            dpkg-buildpackage -us -uc -b"
        chroot "$root" apt-get install -y -qq --no-install-recommends \
            "/build/corvane_${version}_amd64.deb" >/dev/null
        chroot "$root" runuser -u builder -- sh -euc "
            cd /tmp && rm -rf demo && mkdir demo && cd demo && cp /build/sample.bin .
            corvane -compile sample.bin -out packed/sample.sav
            corvane -decompile packed/sample.sav
            cmp sample.bin output.bin"
        echo "in the chroot: the installed corvane packed and unpacked the sample"' \
        - "$root" "$version" "$jobs" >"$work/out/build.log" 2>&1; then
        tail -n 80 "$work/out/build.log"
        echo "the chroot build failed; the whole log is $work/out/build.log" >&2
        "${sudo[@]}" rm -rf "$root"
        return 1
    fi
    cp "$root"/build/*.deb "$root"/build/*.changes "$root"/build/*.buildinfo "$work/out/"
    "${sudo[@]}" rm -rf "$root"
    grep -E '^[0-9]+% tests passed|tests failed|in the chroot:' "$work/out/build.log"
    echo "== lintian corvane_$version.dsc"
    lintian -I --fail-on error,warning "$work/out/corvane_$version.dsc"
    echo "built in a clean $chroot_suite chroot in $(($(date +%s) - started)) s:" "$work/out/corvane_${version}_amd64.deb"
}

# The package built in the clean chroot with its suite (package_chroot),
# then checked with lintian (no error, no warning), installed on this
# machine, its program's hardening checked, run from the path on the
# sample save, its manual page read, and purged again.
package_test() {
    package_chroot
    check_package "$(ls build-chroot/out/corvane_[0-9]*_amd64.deb)" \
        "$(ls build-chroot/out/corvane_*_amd64.changes)"
}

# The checks of package_test on a package already built: DEB and its .changes.
check_package() {
    install_missing lintian devscripts man-db
    local deb=$1 changes=$2 demo
    dpkg-deb --field "$deb" Package Version Depends Built-Using
    check_built_using "$deb"
    echo "== lintian $(basename "$changes")"
    # Information tags are listed too (-I); errors and warnings fail.
    lintian -I --fail-on error,warning "$changes"
    echo "lintian: no error, no warning"
    "${sudo[@]}" dpkg -i "$deb" >/dev/null
    trap '"${sudo[@]}" dpkg --purge corvane >/dev/null' EXIT
    check_hardening /usr/bin/corvane
    demo=$(mktemp -d)
    cp examples/sample.bin "$demo/"
    (
        cd "$demo"
        [ "$(command -v corvane)" = /usr/bin/corvane ]
        corvane -compile sample.bin -out packed/sample.sav
        corvane -decompile packed/sample.sav
        cmp sample.bin output.bin
    )
    rm -rf "$demo"
    man -w corvane
    man corvane | grep -q 'pack and unpack game saves'
    echo "the installed corvane packed and unpacked the sample; its manual page reads"
    "${sudo[@]}" dpkg --purge corvane >/dev/null
    trap - EXIT
    if dpkg-query -W -f='${Status}\n' corvane 2>/dev/null | grep -q ' installed$' ||
        [ -e /usr/bin/corvane ] || [ -e /usr/share/doc/corvane ]; then
        echo "corvane is still installed after its purge" >&2
        return 1
    fi
    echo "purged: nothing of corvane is left installed"
}

# The Debian package cross-built for another architecture, checked by
# lintian as the native one is, and its program, taken out of the
# package, run under qemu-user on the sample save.
cross_package() {
    package "$1"
    check_cross_package "$1" "$(ls "build-$1"/corvane_[0-9]*_"$1".deb)" \
        "$(ls "build-$1"/debian/corvane_*_"$1".changes)"
}

# The checks of cross_package on a package already built: ARCH, DEB and its
# .changes.
check_cross_package() {
    install_missing lintian qemu-user file
    local deb=$2 changes=$3 demo tool
    dpkg-deb --field "$deb" Package Version Architecture Depends Built-Using
    check_built_using "$deb"
    echo "== lintian $(basename "$changes")"
    lintian -I --fail-on error,warning "$changes"
    echo "lintian: no error, no warning"
    demo=$(mktemp -d)
    dpkg-deb -x "$deb" "$demo/root"
    tool="$demo/root/usr/bin/corvane"
    file -b "$tool"
    cp examples/sample.bin "$demo/"
    (
        cd "$demo"
        $(cross_runner "$1") "$tool" -compile sample.bin -out packed/sample.sav
        $(cross_runner "$1") "$tool" -decompile packed/sample.sav
        cmp sample.bin output.bin
    )
    rm -rf "$demo"
    echo "the $1 package's corvane packed and unpacked the sample under $(cross_runner "$1")"
}
