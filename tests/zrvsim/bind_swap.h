// Puts a symbolic link in the place of the next UNIX socket the test process binds, the moment it
// is made: what another user who may write the socket's folder can do between the bind and the
// binder's setting of the socket file's mode and group.
#pragma once
#include <string>

// Arms the next bind of a UNIX socket: once the real bind has made the socket file, the file is
// renamed to "<its path>.moved" and a link to `target` is put at its path.
void BindSwapArm(const std::string& target);
