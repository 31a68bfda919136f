# Writes the build settings of the keeper under test: its own program and socket paths below the
# private mount the tests make, and the test anchor generated at build time. Called with
# TEMPLATE, OUTPUT, TEAM, TRUSTED_PUB, PROGRAM_PATH, SOCKET_PATH, IDENTIFIER.
file(READ "${TRUSTED_PUB}" trusted)
string(STRIP "${trusted}" trusted)
set(KEEPER_PROGRAM_PATH "${PROGRAM_PATH}")
set(KEEPER_SOCKET_PATH "${SOCKET_PATH}")
set(KEEPER_SIGNING_IDENTIFIER "${IDENTIFIER}")
set(KEEPER_TEAM_IDENTIFIER "${TEAM}")
set(KEEPER_TRUST_ANCHORS "${TEAM}=${trusted}")
configure_file("${TEMPLATE}" "${OUTPUT}.new" @ONLY)
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
