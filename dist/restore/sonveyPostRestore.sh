#!/bin/sh
# Example of /qx/bin/sonveyPostRestore.sh for a machine where the player runs under systemd.
# SonveyZekSupport runs it after an import has rewritten /var/qx/QovAmp, to start the player
# again with the new playlists and songs. Install it with
#   install -D -m 0755 /usr/share/doc/qovamp-moh/examples/sonveyPostRestore.sh /qx/bin/sonveyPostRestore.sh
exec systemctl start QovAmp.service
