#!/bin/sh
# Stand-in for the agent-memory block tool in tests.
#   get KEY                     prints $QUARVIS_STANDIN_DIR/KEY, else fails
#   [--pool P] put PATH LABEL   keeps stdin, prints $QUARVIS_STANDIN_CID
# It writes its arguments (one a line) to $QUARVIS_STANDIN_LOG/argv and its
# stdin for "put" to $QUARVIS_STANDIN_LOG/stdin when that is set.
# QUARVIS_STANDIN_MODE changes what it does:
#   fail   prints $QUARVIS_STANDIN_STDERR on stderr, exits $QUARVIS_STANDIN_EXIT (3)
#   sleep  sleeps $QUARVIS_STANDIN_SLEEP seconds (30) first
#   flood  prints $QUARVIS_STANDIN_BYTES (16777217) bytes on stdout
#   kill   ends itself with SIGKILL
if [ -n "$QUARVIS_STANDIN_LOG" ]; then
  printf '%s\n' "$@" > "$QUARVIS_STANDIN_LOG/argv"
fi
case "$QUARVIS_STANDIN_MODE" in
  fail)
    printf '%s\n' "${QUARVIS_STANDIN_STDERR:-quarvis: failed}" >&2
    exit "${QUARVIS_STANDIN_EXIT:-3}" ;;
  sleep)
    sleep "${QUARVIS_STANDIN_SLEEP:-30}" ;;
  flood)
    head -c "${QUARVIS_STANDIN_BYTES:-16777217}" /dev/zero
    exit 0 ;;
  kill)
    kill -9 $$ ;;
esac
if [ "$1" = "--pool" ]; then
  shift 2
fi
case "$1" in
  get)
    if [ "$#" -ne 2 ]; then
      echo "usage: quarvis get KEY" >&2
      exit 2
    fi
    f="$QUARVIS_STANDIN_DIR/$2"
    if [ -z "$QUARVIS_STANDIN_DIR" ] || [ ! -f "$f" ]; then
      printf '  block %s not found  \n' "$2" >&2
      exit 1
    fi
    cat "$f" ;;
  put)
    if [ -n "$QUARVIS_STANDIN_LOG" ]; then
      cat > "$QUARVIS_STANDIN_LOG/stdin"
    else
      cat > /dev/null
    fi
    printf '%s\n' "${QUARVIS_STANDIN_CID:-bafyreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy}" ;;
  *)
    echo "quarvis: unknown command: $1" >&2
    exit 2 ;;
esac
