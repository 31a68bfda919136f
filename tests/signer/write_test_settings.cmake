# Writes the build settings of the signer under test: the product team and the test anchors
# generated at build time. Called with TEMPLATE, OUTPUT, TEAM, TRUSTED_PUB, OTHER_TEAM, OTHER_PUB and
# optionally TEST_HOME (a fixed home folder, for a signer started without an environment).
file(READ "${TRUSTED_PUB}" trusted)
file(READ "${OTHER_PUB}" other)
string(STRIP "${trusted}" trusted)
string(STRIP "${other}" other)
set(SIGNER_TEAM_IDENTIFIER "${TEAM}")
set(SIGNER_TRUST_ANCHORS "${TEAM}=${trusted},${OTHER_TEAM}=${other}")
set(SIGNER_TEST_HOME_VARIABLE "VORLUNE_SIGNER_TEST_HOME")
set(SIGNER_TEST_HOME "${TEST_HOME}")
configure_file("${TEMPLATE}" "${OUTPUT}.new" @ONLY)
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
