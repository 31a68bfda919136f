// VorluneLocal: the Vorlune AI desktop application. main sets up the process, builds the running
// application from its bundle and runs it; the running application owns every part and tears them
// down in order when the loop ends.
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/running_application.h"
#include "localization/languages.h"
#include "localization/localization.h"
#include "platform/process/standard_descriptors.h"

int main(int argc, char** argv) {
  using namespace vorlune;
  platform::ensure_standard_descriptors(1);
  platform::ignore_file_size_limit_signal();
  ::signal(SIGPIPE, SIG_IGN);
  gtk_init(&argc, &argv);
  auto bundle = platform::Bundle::main();
  if (!bundle) return std::fprintf(stderr, "VorluneLocal must run from its application bundle\n"), 1;
  auto preferred = localization::preferredLanguages();
  localization::Localization::process().setMainBundle({bundle->resourceDirectory().value_or(bundle->path())},
                                                      preferred);
  desktop::RunningApplication application(std::move(*bundle), std::move(preferred));
  return application.run(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
