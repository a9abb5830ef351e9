# Sourced by the Windows scripts: `wine_prefix <folder>` makes <folder> a headless Wine prefix reporting
# Windows 10 (made once; later calls only point the environment at it) and exports what Wine needs to run
# without a display, without the .NET and Gecko installers and without debug output.
#
# Wine names the prefix's user profile after USER (C:\users\$USER), so a caller that wants a profile of
# another name exports USER before the first call.
wine_quiet() {
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
}

wine_prefix() {
  export WINEPREFIX=$1
  wine_quiet
  if [[ ! -f $WINEPREFIX/.tessaryn-ready ]]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    # Wine 8 reports Windows 7 otherwise.
    winecfg -v win10 >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.tessaryn-ready"
  fi
}
