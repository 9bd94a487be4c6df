# Sourced right after `set -euo pipefail` by the benchmark scripts: a command
# that fails and so stops the script writes why to standard error (script,
# line, function, the command and its status) instead of the script ending
# without a word. errtrace carries the trap into functions and subshells,
# where `set -e` stops them too.
set -o errtrace
bench_stop_reason() {  # status line command
  local where=""
  [ "${FUNCNAME[1]:-main}" = main ] || where=" (in ${FUNCNAME[1]})"
  echo "$(basename "$0"): stopped at line $2$where: '$3' ended with status $1" >&2
}
trap 'bench_stop_reason $? "$LINENO" "$BASH_COMMAND"' ERR
