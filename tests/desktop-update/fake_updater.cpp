// Stands in for VorluneUpdater: records its arguments and environment, one per line, in
// "launch-record.txt" beside its own (staged) copy, then exits.
#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::ofstream out(self.substr(0, self.rfind('/')) + "/launch-record.txt.part");
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << '\n';
  for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << '\n';
  out.close();
  std::rename((self.substr(0, self.rfind('/')) + "/launch-record.txt.part").c_str(),
              (self.substr(0, self.rfind('/')) + "/launch-record.txt").c_str());
  return 0;
}
