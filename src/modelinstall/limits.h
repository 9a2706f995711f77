// The size and count limits of a model installation, one record so tests
// can make them small.
#pragma once

#include <cstdint>

namespace tavik::modelinstall {

struct Limits {
  // Bytes of one download, declared or received.
  int64_t max_download = int64_t{8} << 30;
  // Members of one archive: every header the reader reports, directories and
  // skipped members included (pax and GNU long-name records belong to the
  // member they describe and do not count).
  int64_t max_members = 10000;
  // Declared size of one member.
  int64_t max_member_size = int64_t{8} << 30;
  // The sum of all declared member sizes.
  int64_t max_unpacked = int64_t{32} << 30;
  // Bytes of the decompressed stream as a whole: headers, padding and
  // whatever follows the archive's end.
  int64_t max_stream = int64_t{32} << 30;
};

}  // namespace tavik::modelinstall
