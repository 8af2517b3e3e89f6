# Sourced. start_private_xvfb: starts an Xvfb of our own on a display number it picks itself
# (1600x1000, no TCP) and sets `xvfb` to its pid and `display` to its name (":N").
start_private_xvfb() {
  local fd number
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <&"$fd"
  exec {fd}>&-
  display=":$number"
}
