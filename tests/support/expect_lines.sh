# Shared by the runner's script tests: `line N` prints reply line N of "$dir/out"; `expect N TEXT` fails the
# test unless that line is exactly TEXT (long replies are cut in the message).
line() { sed -n "$1p" "$dir/out"; }
expect() {
    if [ "$(line "$1")" != "$2" ]; then
        echo "line $1: got '$(line "$1" | cut -c1-300)', expected '$2'" >&2
        exit 1
    fi
}
