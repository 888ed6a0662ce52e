# shellcheck shell=bash
# Sourced by test scripts that start background processes and signal them at their clean-up.
# own_child PID: whether the process is still a child of this shell (its parent, field 4 of /proc/PID/stat, after
# the name). The number of one that ended may belong to another program by now (process numbers wrap quickly on a
# busy machine), such as another test's X server.
own_child() {
  local fields
  fields=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(cut -d' ' -f2 <<<"$fields")" = "$BASHPID" ]
}
