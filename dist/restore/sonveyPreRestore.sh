#!/bin/sh
# Example of /qx/bin/sonveyPreRestore.sh for a machine where the player runs under systemd.
# SonveyZekSupport runs it before an import rewrites /var/qx/QovAmp, to stop the player; a
# non-zero status is shown in the import's response and the import goes on. Install it with
#   install -D -m 0755 /usr/share/doc/qovamp-moh/examples/sonveyPreRestore.sh /qx/bin/sonveyPreRestore.sh
exec systemctl stop QovAmp.service
