// Build step: refuses language tables that lost a key or a placeholder.
#include <cstdio>

#include "localization/table_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlune-check-localization TABLES-FOLDER\n");
    return 2;
  }
  auto problems = vorlune::localization::checkTables(argv[1]);
  for (const auto& problem : problems) std::fprintf(stderr, "localization: %s\n", problem.c_str());
  return problems.empty() ? 0 : 1;
}
