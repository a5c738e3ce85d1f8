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

# fail LINE [LOG]: the stage's failure, after the end of what LOG holds
fail() {
    if [ -n "${2:-}" ]; then
        tail -n 40 "$2"
    fi
    echo "$1"
    exit 1
}

echo "making a minimal Debian 12 root in $root"
# the downloaded packages stay in the cache: mmdebstrap's own step that
# removes them is skipped, and its clean-up finds the root's folder empty
mmdebstrap --mode=root --variant=apt --include=git "${aptopts[@]}" --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives" && mount --bind '"$cache"' "$1/var/cache/apt/archives"' \
    --customize-hook='umount "$1/var/cache/apt/archives"' \
    bookworm "$root" "${sources[@]}" </dev/null >"$work/mmdebstrap.log" 2>&1 ||
    fail "mmdebstrap could not make the root" "$work/mmdebstrap.log"

git clone --quiet . "$root$clone"
chown -R "$user" "$root$home"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind "$cache" "$root/var/cache/apt/archives"

# inroot [--user] COMMAND...: COMMAND run by bash in the clone, in the root,
# as root or as the clone's owner, with a login's plain environment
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

# step [--user] COMMAND...: COMMAND shown and run in the root, what it
# prints kept in a log; false when it fails
step() {
    if [ "$1" = --user ]; then
        echo "$ ${*:2}    (as the clone's owner)"
    else
        echo "$ $*"
    fi
    inroot "$@" >"$work/step.log" 2>&1
}

step ./dev.sh example || fail "./dev.sh example failed in the fresh root" "$work/step.log"
missing=()
for image in "${images[@]}"; do
    [ -s "$root$clone/examples/$image" ] || missing+=("examples/$image")
done
[ ${#missing[@]} -eq 0 ] || fail "./dev.sh example did not build ${missing[*]}" "$work/step.log"
echo "built ${images[*]/#/examples/}"

# the clone's owner, without root: the tool as it stands, then installed
# under ~/.local
step --user build/mkfatimg --version || fail "build/mkfatimg does not run as its owner" "$work/step.log"
step --user cmake --install build --prefix '~/.local' ||
    fail "cmake --install build --prefix ~/.local fails without root" "$work/step.log"
step --user '~/.local/bin/mkfatimg --version' || fail "the tool installed under ~/.local does not run" "$work/step.log"

step ./dev.sh package || fail "./dev.sh package failed in the fresh root" "$work/step.log"
tail -n 1 "$work/step.log"
step apt-get install -y -q ./build/mkfatimg_*.deb || fail "the package does not install" "$work/step.log"
inroot 'test "$(command -v mkfatimg)" = /usr/bin/mkfatimg' || fail "the package installs no /usr/bin/mkfatimg"

# the quick start's image, from the example boot code the set-up built
cp "$root$clone/examples/demo.img" "$work/demo-setup.img"
step 'cd examples && mkfatimg demo.fatdef' || fail "the installed tool does not build examples/demo.img" "$work/step.log"
cmp "$work/demo-setup.img" "$root$clone/examples/demo.img" ||
    fail "the installed tool's examples/demo.img differs from the set-up's"
echo "examples/demo.img: the same bytes as the set-up's"

step apt-get install -y -q --no-install-recommends man-db || fail "man-db does not install" "$work/step.log"
pages=$(inroot 'dpkg -L mkfatimg' | sed -n 's|^/usr/share/man/man[0-9]/\(.*\)\.\([0-9]\)\.gz$|\2 \1|p')
[ -n "$pages" ] || fail "the package holds no manual page"
while read -r section name; do
    step "MANWIDTH=80 man $section $name" || fail "man $section $name fails" "$work/step.log"
    # bold and underline by overstrike
    sed -i 's/.\x08//g' "$work/step.log"
    grep -q "^NAME" "$work/step.log" && grep -q "^ *$name - " "$work/step.log" ||
        fail "man $section $name shows no NAME line" "$work/step.log"
    echo "man $section $name: $(wc -l <"$work/step.log") lines, $(grep -m 1 "^ *$name - " "$work/step.log" | sed 's/^ *//')"
done <<<"$pages"
# and the page installed under ~/.local, which man finds from PATH
step --user 'PATH=~/.local/bin:$PATH man -w mkfatimg' &&
    [ "$(tail -n 1 "$work/step.log")" = "$home/.local/share/man/man1/mkfatimg.1" ] ||
    fail "man does not find the page installed under ~/.local" "$work/step.log"
