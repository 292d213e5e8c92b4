# Shared wine settings for the Windows scripts; source it, then call wine_up / wine_down.
#
# WINEPREFIX defaults to ~/.wine-tavrix. wine_up starts this prefix's wineserver detached
# from our standard streams and makes the prefix on first use: a server that wine starts
# by itself inherits the caller's streams, and a caller reading them through a pipe
# (ctest, a shell pipeline) then waits for that server to exit. A persistent server also
# keeps services alive between our wine commands (without one, wine ends a service a few
# seconds after the last ordinary wine process exits).
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-tavrix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=d}

# wine_up [persistence]: "" for a server that stays until wine_down, or seconds.
wine_up() {
  local persist=${1-}
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 8
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # A new prefix goes on settling after wineboot returns (a service created then can
      # vanish); wait until its server has saved everything and exited.
      timeout 300 wine wineboot --init </dev/null >/dev/null 2>&1 8>&-
      timeout 120 wineserver -w </dev/null >/dev/null 2>&1 8>&- || true
    fi
    # Fails quietly when this prefix's server already runs.
    wineserver "-p$persist" </dev/null >/dev/null 2>&1 8>&- || true
    # (Every command here closes the lock's descriptor, or a server or system process
    # started here would hold the lock for its whole life.)
    # The first program of a session starts wine's system processes (services.exe and
    # others), which inherit its streams and live as long as the server does.
    timeout 300 wine wineboot </dev/null >/dev/null 2>&1 8>&- || true
  ) 8>"$WINEPREFIX.lock"
}

wine_down() {
  timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
}
