#!/usr/bin/env bash
# The set-up on a fresh Debian 12, as a new user meets it. mmdebstrap makes a
# minimal root (the Essential packages, apt and git) from this machine's own
# apt sources; the repository's HEAD is cloned into it, owned by a user who
# is not root; then, in the root:
#   - ./dev.sh example, run as root, must build every example image;
#   - the user runs build/mkfatimg as it stands and installs it with
#     cmake --install build --prefix ~/.local, without root;
#   - ./dev.sh package builds the tool's Debian package, apt-get installs it,
#     the installed /usr/bin/mkfatimg builds the quick start's image
#     (examples/demo.fatdef, the same bytes as the set-up's), and man shows
#     every manual page the package holds.
#   tests/freshroot/run.sh
# The root is made anew on every run, in a mount namespace of its own, so
# that whatever is mounted in it goes when the stage ends, however it ends,
# and the root itself goes with the stage's exit. Only the packages apt
# downloads are kept, in build/cache/freshroot-debs, for the next run.
# Needs mmdebstrap, which ./dev.sh test installs.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$PWD/build/freshroot
root=$work/root
cache=$PWD/build/cache/freshroot-debs
images=(demo.img demo-gpt.img floppy.img demo-board.img)
# the owner of the clone, a user without a name: setpriv needs none
user=1000:1000
home=/home/user
clone=$home/mkfatimg

if [ "${1:-}" != --inside ]; then
    start=$SECONDS
    rm -rf --one-file-system "$work"
    mkdir -p "$work" "$cache/partial"
    trap 'rm -rf --one-file-system "$work"' EXIT
    status=0
    unshare --mount --propagation private --pid --fork --kill-child "$0" --inside || status=$?
    if [ "$status" -eq 0 ]; then
        echo "fresh Debian 12 root: passed in $((SECONDS - start)) s"
    else
        echo "fresh Debian 12 root: failed in $((SECONDS - start)) s"
    fi
    exit "$status"
fi

# this machine's apt sources, and the settings its apt reads them with
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$file" ] && grep -q '^[^#[:space:]]' "$file"; then
        sources+=("$file")
    fi
done
aptopts=()
for option in Acquire::Check-Valid-Until Acquire::Check-Date Acquire::http::Proxy Acquire::https::Proxy; do
    value=
    eval "$(apt-config shell value "$option")"
    if [ -n "$value" ]; then
        aptopts+=("--aptopt=$option \"$value\"")
    fi
done

echo "making a minimal Debian 12 root in $root"
# the downloaded packages stay in the cache: mmdebstrap's own step that
# removes them is skipped, and its clean-up finds the root's folder empty
mmdebstrap --mode=root --variant=apt --include=git "${aptopts[@]}" --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives" && mount --bind '"$cache"' "$1/var/cache/apt/archives"' \
    --customize-hook='umount "$1/var/cache/apt/archives"' \
    bookworm "$root" "${sources[@]}"

git clone --quiet . "$root$clone"
chown -R "$user" "$root$home"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind "$cache" "$root/var/cache/apt/archives"

# inroot [--user] COMMAND: COMMAND run by bash in the clone, in the root, as
# root or as the clone's owner, with a login's plain environment
inroot() {
    local who=()
    local env=(HOME=/root)
    if [ "$1" = --user ]; then
        who=(setpriv --reuid="${user%:*}" --regid="${user#*:}" --clear-groups)
        env=(HOME="$home")
        shift
    fi
    chroot "$root" "${who[@]}" /usr/bin/env -i "${env[@]}" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "cd $clone && $*"
}

# fail LINE: the stage's failure
fail() {
    echo "$1"
    exit 1
}

echo "$ ./dev.sh example"
inroot ./dev.sh example || fail "./dev.sh example failed in the fresh root"
missing=()
for image in "${images[@]}"; do
    [ -s "$root$clone/examples/$image" ] || missing+=("examples/$image")
done
[ ${#missing[@]} -eq 0 ] || fail "./dev.sh example did not build ${missing[*]}"
echo "built ${images[*]}"

echo "$ build/mkfatimg --version; cmake --install build --prefix ~/.local (as the clone's owner)"
inroot --user 'build/mkfatimg --version' || fail "build/mkfatimg does not run as it stands"
inroot --user 'cmake --install build --prefix ~/.local >/dev/null && ~/.local/bin/mkfatimg --version' ||
    fail "cmake --install build --prefix ~/.local fails without root"

echo "$ ./dev.sh package; apt-get install ./build/mkfatimg_*.deb"
inroot ./dev.sh package || fail "./dev.sh package failed in the fresh root"
inroot 'apt-get install -y -qq ./build/mkfatimg_*.deb >/dev/null' || fail "the package does not install"
inroot 'test "$(command -v mkfatimg)" = /usr/bin/mkfatimg' || fail "the package installs no /usr/bin/mkfatimg"

echo "$ cd examples && mkfatimg demo.fatdef (the installed tool)"
cp "$root$clone/examples/demo.img" "$work/demo-setup.img"
inroot 'cd examples && /usr/bin/mkfatimg demo.fatdef' || fail "the installed tool does not build examples/demo.img"
cmp "$work/demo-setup.img" "$root$clone/examples/demo.img" ||
    fail "the installed tool's examples/demo.img differs from the set-up's"

echo "$ man mkfatimg (each page the package holds)"
inroot 'apt-get install -y -qq --no-install-recommends man-db >/dev/null' || fail "man-db does not install"
pages=$(inroot 'dpkg -L mkfatimg' | sed -n 's|^/usr/share/man/man[0-9]/\(.*\)\.\([0-9]\)\.gz$|\2 \1|p')
[ -n "$pages" ] || fail "the package holds no manual page"
while read -r section name; do
    shown=$(inroot "MANWIDTH=80 man -P cat $section $name 2>&1") || fail "man $section $name fails: $shown"
    shown=$(sed 's/.\x08//g' <<<"$shown")  # bold and underline by overstrike
    grep -q "^NAME" <<<"$shown" && grep -q "^ *$name - " <<<"$shown" ||
        fail "man $section $name shows no NAME line: $(head -n 5 <<<"$shown")"
    echo "man $section $name: $(wc -l <<<"$shown") lines"
done <<<"$pages"
