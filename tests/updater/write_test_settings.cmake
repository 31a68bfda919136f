# Writes the build settings of the updater under test: the product team, the test anchor generated at
# build time, and a home folder taken from VORLUNE_UPDATER_TEST_HOME. Called with TEMPLATE, OUTPUT,
# TEAM, TRUSTED_PUB.
file(READ "${TRUSTED_PUB}" trusted)
string(STRIP "${trusted}" trusted)
set(UPDATER_TEAM_IDENTIFIER "${TEAM}")
set(UPDATER_TRUST_ANCHORS "${TEAM}=${trusted}")
set(UPDATER_TEST_HOME_VARIABLE "VORLUNE_UPDATER_TEST_HOME")
configure_file("${TEMPLATE}" "${OUTPUT}.new" @ONLY)
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
