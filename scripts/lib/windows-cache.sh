# Sourced. The folder of the Windows build's cached dependencies: sets `cache` (DOVRA_WIN_CACHE,
# else /var/cache/dovra-win, or ~/.cache/dovra-win when /var/cache is not writable) and `prefix`,
# where the cross-built dependencies are installed.
if [ -n "${DOVRA_WIN_CACHE:-}" ]; then
  cache=$DOVRA_WIN_CACHE
elif [ -w /var/cache ] || [ -w /var/cache/dovra-win ]; then
  cache=/var/cache/dovra-win
else
  cache=$HOME/.cache/dovra-win
fi
prefix=$cache/prefix
