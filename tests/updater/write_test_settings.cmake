# Writes the build settings of the updater under test: the product team, the test anchor generated at
# build time, and a home folder taken from VORLUNE_UPDATER_TEST_HOME (or the variable HOME_VARIABLE
# names). Called with TEMPLATE, OUTPUT, TEAM, TRUSTED_PUB and optionally HOME_VARIABLE.
file(READ "${TRUSTED_PUB}" trusted)
string(STRIP "${trusted}" trusted)
set(UPDATER_TEAM_IDENTIFIER "${TEAM}")
set(UPDATER_TRUST_ANCHORS "${TEAM}=${trusted}")
set(UPDATER_TEST_HOME_VARIABLE "VORLUNE_UPDATER_TEST_HOME")
if(HOME_VARIABLE)
  set(UPDATER_TEST_HOME_VARIABLE "${HOME_VARIABLE}")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}.new" @ONLY)
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
