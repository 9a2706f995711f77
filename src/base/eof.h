// The two ways an input runs out, shared by every reader so a caller can tell
// them apart whoever read: nothing left at all (ErrEOF), or less than a
// whole record (ErrUnexpectedEOF).
#pragma once

#include "base/error.h"

namespace tavik {

inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

}  // namespace tavik
