// Any byte string as a whole archive: the reader must answer with an index or one message.
#include <cstddef>
#include <cstdint>

#include "restorer/archive_index.h"
#include "restorer/file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlune::restorer;
  MemoryFile archive(ByteView(data, size));
  Result<ArchiveIndex> index = read_archive_index(archive, size);
  if (!index.ok() && index.error().message().empty()) __builtin_trap();  // every failure has its text
  return 0;
}
