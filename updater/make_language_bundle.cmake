# Lays out VorluneUpdaterLocalization.bundle: Contents/Info.plist and Contents/Resources/<code>.lproj.
# Run with cmake -P and BUNDLE, TABLES.
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/Resources")
file(WRITE "${BUNDLE}/Contents/Info.plist" [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>app.vorlune.local.updater-localization</string>
  <key>CFBundlePackageType</key><string>BNDL</string>
  <key>CFBundleDevelopmentRegion</key><string>en</string>
</dict>
</plist>
]=])
file(GLOB languages LIST_DIRECTORIES true "${TABLES}/*.lproj")
file(COPY ${languages} DESTINATION "${BUNDLE}/Contents/Resources")
