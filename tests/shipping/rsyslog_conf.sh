# shellcheck shell=bash
# The rsyslog configurations of docs/shipping.md for tests on the loopback,
# each daemon with a private work directory and its own log; sourced by the
# tests that run the chain. Each ruleset has a queue with one worker, so
# that messages keep their order.

# daemon_conf DIR: what every daemon of the tests has.
daemon_conf() {
    cat <<EOF2
global(workDirectory="$1" maxMessageSize="256k")
module(load="imtcp")
action(type="omfile" file="$1/rsyslogd.log")
EOF2
}

# central_conf DIR OUTPUT [PORT]: the central daemon, each message (one
# JSON line) unchanged to OUTPUT: file="PATH" for one file, or
# dynaFile="TEMPLATE" with a template of that name. It listens on PORT,
# by default one the kernel chooses, written to DIR/port.
central_conf() {
    daemon_conf "$1"
    cat <<EOF2
template(name="vyrbinlog_json" type="string" string="%msg%\n")
ruleset(name="vyrbinlog_in" queue.type="LinkedList" queue.workerThreads="1") {
    action(type="omfile" $2 template="vyrbinlog_json")
}
input(type="imtcp" address="127.0.0.1" port="${3:-0}" listenPortFileName="$1/port"
      ruleset="vyrbinlog_in")
EOF2
}

# device_conf DIR CENTRAL_PORT [ACTION_PARAMS]: the device's daemon,
# forwarding to the central one with a queue kept over its restarts (and
# ACTION_PARAMS added to the forwarding action), listening on a port the
# kernel chooses, written to DIR/port.
device_conf() {
    daemon_conf "$1"
    cat <<EOF2
ruleset(name="vyrbinlog_ship" queue.type="LinkedList" queue.workerThreads="1") {
    action(type="omfwd" target="127.0.0.1" port="$2" protocol="tcp"
           template="RSYSLOG_SyslogProtocol23Format"
           queue.type="LinkedList" queue.filename="vyrbinlog_ship"
           queue.saveOnShutdown="on" action.resumeRetryCount="-1"${3:+ $3})
}
input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="$1/port"
      ruleset="vyrbinlog_ship")
EOF2
}
