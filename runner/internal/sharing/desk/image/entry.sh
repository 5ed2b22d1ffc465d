#!/bin/sh
# The desk's start: a virtual display, a window manager, a terminal, and the
# screen host, which is started again 2 s after it ends.
set -u

size="${DESK_SIZE:-1600x900}"
case "$size" in
  *[!0-9x]* | x* | *x | "") size=1600x900 ;;
esac
name="${DESK_NAME:-desk}"

Xvfb :0 -screen 0 "${size}x24" -nolisten tcp -dpi 96 &
i=0
while [ ! -S /tmp/.X11-unix/X0 ] && [ "$i" -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
export DISPLAY=:0

xsetroot -solid '#1e1f22' || true
openbox &
xterm -T "$name" &

while true; do
  /opt/desk-host/qvl-desk-host
  sleep 2
done
