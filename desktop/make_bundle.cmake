# Lays out "Vorlune AI.app" and signs it when a key is given. Run with cmake -P and:
#   BUNDLE, APP_EXECUTABLE, APP_INFO, SIGNER_EXECUTABLE, SIGNER_INFO, TABLES, WINDOW_RESOURCES,
#   UPDATER and UPDATER_LANGUAGES (the updater and its language bundle, copied into the resources),
#   and for signing CODESIGN (the tool), KEY (may be empty: unsigned) and TEAM.
file(REMOVE_RECURSE "${BUNDLE}")
set(helper "${BUNDLE}/Contents/Helpers/VorluneDeviceSigner.app")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS" "${helper}/Contents/MacOS"
     "${BUNDLE}/Contents/Resources/runtime" "${BUNDLE}/Contents/Resources/ui")
file(COPY_FILE "${APP_INFO}" "${BUNDLE}/Contents/Info.plist")
file(COPY_FILE "${APP_EXECUTABLE}" "${BUNDLE}/Contents/MacOS/VorluneLocal")
file(COPY_FILE "${SIGNER_INFO}" "${helper}/Contents/Info.plist")
file(COPY_FILE "${SIGNER_EXECUTABLE}" "${helper}/Contents/MacOS/VorluneDeviceSigner")
# The status item's icon, and the entry that registers the "vorlune" link scheme with this bundle.
file(COPY "${WINDOW_RESOURCES}/vorlune-status-symbolic.svg" DESTINATION "${BUNDLE}/Contents/Resources")
set(APP_EXECUTABLE_PATH "${BUNDLE}/Contents/MacOS/VorluneLocal")
configure_file("${WINDOW_RESOURCES}/app.vorlune.local.desktop.in" "${BUNDLE}/Contents/Resources/app.vorlune.local.desktop" @ONLY)
file(GLOB languages LIST_DIRECTORIES true "${TABLES}/*.lproj")
file(COPY ${languages} DESTINATION "${BUNDLE}/Contents/Resources")
file(COPY_FILE "${UPDATER}" "${BUNDLE}/Contents/Resources/VorluneUpdater")
file(COPY "${UPDATER_LANGUAGES}" DESTINATION "${BUNDLE}/Contents/Resources")
file(CHMOD_RECURSE "${BUNDLE}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${BUNDLE}/Contents/MacOS/VorluneLocal" "${helper}/Contents/MacOS/VorluneDeviceSigner"
           "${BUNDLE}/Contents/Resources/VorluneUpdater"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(KEY)
  # Nested code first, the enclosing bundle last: its seal covers the signed helper and updater.
  execute_process(COMMAND "${CODESIGN}" sign --key "${KEY}" --identifier app.vorlune.local.updater
                          --team "${TEAM}" "${BUNDLE}/Contents/Resources/VorluneUpdater"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CODESIGN}" sign --key "${KEY}" --identifier app.vorlune.local.device-signer
                          --team "${TEAM}" --bundle "${helper}" --main Contents/MacOS/VorluneDeviceSigner
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CODESIGN}" sign --key "${KEY}" --identifier app.vorlune.local --team "${TEAM}"
                          --bundle "${BUNDLE}" --main Contents/MacOS/VorluneLocal
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
