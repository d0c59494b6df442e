# The Windows half of scripts/package (sourced by it, after the options it
# shares with the Debian package were read and checked): stages the Install
# root, writes its install manifest and makes the setup with makensis.
[ -n "$php" ] && [ -f "$php/php.exe" ] || fail "--php must be the Windows PHP folder (with php.exe)"
[ -n "$mariadb" ] && [ -f "$mariadb/bin/mariadbd.exe" ] || fail "--mariadb must be the Windows MariaDB folder (with bin\\mariadbd.exe)"
if [ -n "$sign_cert$sign_key" ]; then
  [ -f "$sign_cert" ] && [ -f "$sign_key" ] || fail "--sign-cert and --sign-key must both name files"
  command -v osslsigncode >/dev/null 2>&1 || fail "osslsigncode is needed to sign (scripts/setup installs it)"
fi
command -v makensis >/dev/null 2>&1 || fail "makensis is needed (scripts/setup installs nsis)"
case $title in
  *[\\/:\*\?\"\<\>\|]*) fail "--name cannot hold any of \\ / : * ? \" < > | (it names a folder on Windows)" ;;
esac

# The programs: this tree's Windows release build unless given.
if [ -z "$programs" ]; then
  programs=$here/build-windows-release/src
  cmake -S "$here" -B "$here/build-windows-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build "$here/build-windows-release" --target kestavion kestavion-server >/dev/null
fi
for exe in kestavion.exe kestavion-server.exe; do
  [ -f "$programs/$exe" ] || fail "no $exe in $programs"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$stage/app" "$stage/mariadb"
cp "$programs/kestavion.exe" "$programs/kestavion-server.exe" "$stage/"
cp -R "$php" "$stage/php"
cp -R "$mariadb/." "$stage/mariadb/"
# Never a database or settings of the machine the setup was made on.
rm -rf "$stage/mariadb/data"
if [ -n "$app" ]; then
  cp -R "$app/public" "$stage/app/public"
  [ ! -d "$app/app" ] || cp -R "$app/app" "$stage/app/app"
else
  cp "$bundle" "$stage/app_bundle.kvpk"
fi
cp -R "$data" "$stage/data"
[ -z "$router" ] || cp "$router" "$stage/router.php"

sign() {  # file
  [ -n "$sign_cert" ] || return 0
  osslsigncode sign -certs "$sign_cert" -key "$sign_key" -n "$title" -h sha256 -in "$1" -out "$1.signed" >/dev/null \
    || fail "osslsigncode could not sign $1"
  mv -f "$1.signed" "$1"
}
sign "$stage/kestavion.exe"
sign "$stage/kestavion-server.exe"

# What this version installs, relative to the Install root, Windows-style:
# "F path" for each file, then "D path" for each folder, deepest first. The
# next setup and the uninstaller remove exactly these, never a file of the shop's.
(
  cd "$stage"
  find . -type f ! -name install-manifest.txt | sed 's|^\./||' | LC_ALL=C sort | sed 's|^|F |'
  find . -mindepth 1 -type d | sed 's|^\./||' | awk '{ print gsub("/", "/") "\t" $0 }' | LC_ALL=C sort -rn \
    | cut -f2- | sed 's|^|D |'
) | tr '/' '\\' | sed 's/$/\r/' > "$stage/install-manifest.txt"

icon_file=${icon:-$here/config/icons/icon.ico}
[ -f "$icon_file" ] || fail "icon not found: $icon_file"
mkdir -p "$out"
setup=$out/$title-Setup-$version.exe
set -- -V2 -INPUTCHARSET UTF8 "-DNAME=$title" "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$setup" "-DICON=$icon_file"
if [ -n "$bundle" ]; then set -- "$@" "-DBUNDLE_KEY=$key"; fi
if [ -n "$sign_cert" ]; then
  # makensis signs the uninstaller it packs and the setup it writes through
  # this command (!uninstfinalize, !finalize).
  cat > "$work/sign-one" <<EOS
#!/bin/sh
osslsigncode sign -certs '$sign_cert' -key '$sign_key' -n '$title' -h sha256 -in "\$1" -out "\$1.signed" >/dev/null &&
  mv -f "\$1.signed" "\$1"
EOS
  chmod 755 "$work/sign-one"
  set -- "$@" "-DSIGN_COMMAND=$work/sign-one"
fi
makensis "$@" "$here/packaging/windows/setup.nsi" >"$work/makensis.log" 2>&1 || {
  cat "$work/makensis.log" >&2
  fail "makensis failed"
}
echo "$prog: wrote $setup"
