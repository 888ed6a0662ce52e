# The administrator login of the statcon pair tests, sourced after scripts/tunnel-pair.sh: PAM checks the
# administrator's password against a file of the test's own (libpam-wrapper's module), and statcon runs as another
# user (nobody) on a terminal where answer_login.py types the login.
#   pair_login_setup               # after pair_make, before pair_up: the password file and PAM service of each host
#   statcon_by_nobody HOST ARGS... # statcon by nobody, the login typed at its prompts; prints the terminal's text
#   asked_login FILE               # the text asked for the login and the password, which did not show
command -v setpriv >/dev/null || skip "setpriv is not installed"
pair_login_matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
[ -f "$pair_login_matrix" ] || skip "pam_matrix (libpam-wrapper) is not installed"
pair_login_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
admin_password="admin $tag $RANDOM$RANDOM"

pair_login_setup() {
  local h r
  for h in "${hosts[@]}"; do
    r=$(root_of "$h")
    (umask 077 && printf 'root:%s:tunneld\n' "$admin_password" >"$r/passdb")
    printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' "$pair_login_matrix" "$r/passdb" \
      "$pair_login_matrix" "$r/passdb" >"$r/etc/pam.d/tunneld"
    # Another user reaches the bridge socket through the private root, without reading what lies in it.
    chmod 0711 "$r"
  done
}

statcon_by_nobody() {
  python3 "$pair_login_here/answer_login.py" root "$admin_password" setpriv --reuid=65534 --regid=65534 \
    --clear-groups env LC_ALL=C.UTF-8 VELTRAN_ROOT="$(root_of "$1")" "$build/bin/statcon" "${@:2}"
}

asked_login() { grep -q "^login: root" "$1" && grep -q "password: " "$1" && ! grep -qF "$admin_password" "$1"; }
