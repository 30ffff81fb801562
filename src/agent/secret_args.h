// Hides the password and the token from the process's argument list once the
// options are parsed, so that ps and /proc/PID/cmdline no longer show them to
// other users of the machine. Main thread, before other threads start.
#pragma once

namespace orvel {

// Overwrites, in place, the value bytes of every -orvel-pwd and -token
// argument with 'x'. Overwriting a non-secret by mistake only changes what ps
// shows, never the parsed options.
void ScrubSecretArguments(int argc, char** argv);

}  // namespace orvel
